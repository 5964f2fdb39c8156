// A download that fails says why, in words a person can act on, and where
// the log is: a refused proxy, a name that does not resolve, an update
// service that does not answer are told apart (a full disk in faults_test), in the
// unattended output (the error page's text) and in the log, which gives the
// transfer's own error.

#include "tests/e2e/E2eFixture.h"
#include "tests/support/TinyproxyFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace ombra::test {
namespace {

// A port of this machine on which nothing listens.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

class FailureCauseMendsTest : public E2eTest {
protected:
    void PointAt(const std::string& url) {
        ASSERT_TRUE(m_store.SetString(platform::Hive::Machine, kProgramKey, "PylonUrl", url));
    }

    // The run failed, said why and where its log is, and logged the
    // transfer's own error after the failed download.
    void ExpectExplained(const QuietRun& run, const std::string& why, const std::string& error) {
        EXPECT_EQ(run.status, Status(CInstallOmbraApp::kQuietFailed)) << run.out;
        EXPECT_THAT(run.out, HasSubstr(why)) << run.out;
        EXPECT_THAT(run.out, HasSubstr("The setup's log: " + LogPath().string())) << run.out;
        EXPECT_THAT(MessagesOfProcess(run.pid),
                    Contains(HasSubstr("It has failed to download the latest version of the "
                                       "software. [" +
                                       error + "].")));
    }
};

TEST_F(FailureCauseMendsTest, TheProxyRefusingTheCredentials) {
    TinyproxyFixture proxy({"alice", "s3cret-pw", {}});
    const QuietRun run =
        RunQuiet({"/PROXYSERVER", proxy.Host(), "/PROXYPORT", std::to_string(proxy.Port()),
                  "/PROXYUSER", "alice", "/PROXYPASSWORD", "wrong-pw"});
    ExpectExplained(run,
                    "The proxy server " + proxy.HostPort() +
                        " refused the user name and password. Check /PROXYUSER and "
                        "/PROXYPASSWORD.",
                    "the proxy refused the credentials with 401");
}

TEST_F(FailureCauseMendsTest, AServiceNameThatDoesNotResolve) {
    PointAt("http://ombra-update.invalid/pylon/request.aspx");
    const QuietRun run = RunQuiet({});
    ExpectExplained(run,
                    "The address of the Ombra update service could not be found (Couldn't "
                    "resolve host name).",
                    "Couldn't resolve host name");
}

TEST_F(FailureCauseMendsTest, AServiceThatDoesNotAnswer) {
    PointAt("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/pylon/request.aspx");
    const QuietRun run = RunQuiet({});
    ExpectExplained(run, "The Ombra update service did not answer (Couldn't connect to server)",
                    "Couldn't connect to server");
}

} // namespace
} // namespace ombra::test
