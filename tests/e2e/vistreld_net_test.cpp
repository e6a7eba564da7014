// The daemon's addresses and HTTPS as a process: IPv6 and IPv4 listeners at
// one port each with its listening line, the default dual-stack socket, the
// HTTP side on [::1]; HTTPS with a certificate made here, and a certificate
// or key that is missing, not PEM or not a pair ending start-up with status 1.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/relay_client.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/tls_client.h"

namespace vistrel::testing {
namespace {

using namespace std::chrono_literals;

bool HasIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

TChildProcess Vistreld(std::vector<std::string> args) {
    args.insert(args.begin(), {VISTRELD_PATH, "--no-recording", "--sender-port", "0", "--viewer-port", "0",
                               "--registry", ::testing::TempDir() + "/vistreld-net-none/r.reg"});
    return TChildProcess(std::move(args));
}

// The daemon's output once it holds pattern (bounded); "" otherwise.
std::string OutputMatching(TChildProcess& daemon, const std::regex& pattern, std::smatch& m) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    static std::string seen;
    while (std::chrono::steady_clock::now() < until) {
        seen = daemon.Output();
        if (std::regex_search(seen, m, pattern)) return seen;
        std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << seen;
    return {};
}

bool Greets(uint16_t port, const std::string& address) {
    client::TRelayClient client(port, 0, address);
    std::string error;
    return client::AwaitGreeting(client, 5s, error);
}

TEST(VistreldNet, ListensOnIpv6AndIpv4AtOnePortEachAndServesHttpOnIpv6) {
    if (!HasIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1)";
    TChildProcess daemon = Vistreld({"--address", "::1", "--address", "127.0.0.1", "--http", "[::1]:0"});
    std::smatch m;
    OutputMatching(daemon,
                   std::regex(
                       "Listening for senders on \\[::1\\]:([0-9]+)\n.*Listening for senders on 127\\.0\\.0\\.1:\\1\n"
                       ".*Listening for viewers on \\[::1\\]:([0-9]+)\n.*Listening for viewers on 127\\.0\\.0\\.1:\\2\n"
                       ".*Serving HTTP on http://\\[::1\\]:([0-9]+)/\n"),
                   m);
    ASSERT_EQ(m.size(), 4u);
    for (const char* address : {"::1", "127.0.0.1"}) {
        EXPECT_TRUE(Greets(static_cast<uint16_t>(std::stoi(m[1])), address)) << address;
        EXPECT_TRUE(Greets(static_cast<uint16_t>(std::stoi(m[2])), address)) << address;
    }
    EXPECT_TRUE(daemon.Stop(SIGTERM));

    // Without --address: one dual-stack socket per port, IPv4 peers included.
    TChildProcess every = Vistreld({"--http", "off"});
    OutputMatching(every,
                   std::regex("Listening on every IPv4 and IPv6 interface \\(one dual-stack socket per port\\)\n"
                              "[\\s\\S]*Listening for senders on \\[::\\]:([0-9]+)\n"),
                   m);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(Greets(static_cast<uint16_t>(std::stoi(m[1])), "127.0.0.1"));
    EXPECT_TRUE(every.Stop(SIGTERM));
}

TEST(VistreldNet, ServesHttpsWithItsCertificateAndEndsWithStatus1OnABadOne) {
    const std::string dir = ::testing::TempDir() + "/vistreld-tls";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(MakeCertificate(dir, "a") && MakeCertificate(dir, "b")) << "certtool (gnutls-bin) is needed";
    const std::string cert = dir + "/a-cert.pem", key = dir + "/a-key.pem";

    TChildProcess daemon =
        Vistreld({"--address", "127.0.0.1", "--http", "127.0.0.1:0", "--http-cert", cert, "--http-key", key});
    std::smatch m;
    OutputMatching(daemon, std::regex("Serving HTTPS on https://127\\.0\\.0\\.1:([0-9]+)/\n"), m);
    ASSERT_EQ(m.size(), 2u);
    const std::string base = "https://127.0.0.1:" + std::string(m[1]);
    const TTlsReply status = TlsRequest(base + "/api/v1/status", cert);
    EXPECT_EQ(status.Status, 200) << status.Error;
    EXPECT_NE(status.Body.find("\"version\""), std::string::npos) << status.Body;
    EXPECT_EQ(TlsRequest(base + "/", cert).Status, 200);
    // Another certificate authority is not this one.
    EXPECT_EQ(TlsRequest(base + "/api/v1/status", dir + "/b-cert.pem").Status, 0);
    EXPECT_TRUE(daemon.Stop(SIGTERM));

    std::ofstream(dir + "/garbage.pem") << "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"--http-cert", dir + "/none.pem", "--http-key", key},
         "vistreld: Cannot read the HTTPS certificate " + dir + "/none.pem: No such file or directory\n"},
        {{"--http-cert", cert, "--http-key", dir + "/none.pem"},
         "vistreld: Cannot read the HTTPS key " + dir + "/none.pem: No such file or directory\n"},
        {{"--http-cert", cert, "--http-key", dir + "/a.tmpl"},
         "vistreld: The HTTPS key " + dir + "/a.tmpl holds no PEM block"},
        {{"--http-cert", cert, "--http-key", dir + "/garbage.pem"},
         "vistreld: Cannot serve HTTPS on 127.0.0.1:0 with that certificate and key: "},
        {{"--http-cert", cert, "--http-key", dir + "/b-key.pem"},
         "vistreld: Cannot serve HTTPS on 127.0.0.1:0 with that certificate and key: "},
    };
    for (const auto& [options, message] : bad) {
        std::vector<std::string> args = {"--address", "127.0.0.1", "--http", "127.0.0.1:0"};
        args.insert(args.end(), options.begin(), options.end());
        TChildProcess refused = Vistreld(args);
        EXPECT_EQ(refused.Wait(10s), 1) << options[3];
        EXPECT_NE(refused.Output().find(message), std::string::npos) << refused.Output();
    }
    TChildProcess half = Vistreld({"--http-cert", cert});
    EXPECT_EQ(half.Wait(10s), 2);
    EXPECT_NE(half.Output().find("--http-cert requires --http-key"), std::string::npos) << half.Output();
}

}  // namespace
}  // namespace vistrel::testing
