// send_mail against a real SMTP server (aiosmtpd) with STARTTLS, TLS from the first byte and
// login, trusting a certificate authority made for the test.

#include "encryption.h"
#include "fixtures/child_process.h"
#include "fixtures/temp_folder.h"
#include "logger.h"
#include "smtpclient.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace nodeward {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs send_mail end to end against a separate Python SMTP server process, with STARTTLS
// (encryption 1), TLS from the first byte (encryption 2) and login. Suite setup makes two
// certificate authorities and three server certificates with the openssl command line, then sets
// SSL_CERT_FILE to the test authority. This lets the last test show that a certificate from the
// other authority, or one issued for another host, is refused. Each RealSmtpServer writes every
// accepted mail as numbered JSON in its output folder. The tests read these files to compare
// login, envelope, headers and body with what was sent.
const std::string USER = "monitor";
// A space and non-ASCII bytes check that the password reaches the server unaltered after
// decryption.
const std::string PASSWORD = "s\xc3\xa4kret password";
const std::string SIGNATURE = "\xc2\xa9 Brenvald https://brenvald.example";

// Runs the openssl command line; fails the test when it does not succeed.
void openssl(const TempFolder& folder, std::vector<std::string> arguments) {
    // Prepends the program name, so callers give only the sub-command and its options. Output goes
    // to openssl.out, which is printed when the exit status is not 0.
    arguments.insert(arguments.begin(), "openssl");
    ChildProcess process(arguments, {}, folder / "openssl.out", folder.path());
    const auto status = process.wait_for_exit(30s);
    ASSERT_EQ(status, 0) << testing::read_text(folder / "openssl.out");
}

// Makes a self-signed authority with a P-256 key, an unencrypted key file (-nodes) and two days of
// validity. It writes name.key and name.pem under relative names.
void make_authority(const TempFolder& folder, const std::string& name) {
    openssl(folder, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
                     "-subj", "/CN=" + name});
}

void make_server_certificate(const TempFolder& folder, const std::string& name,
                             const std::string& authority, const std::string& alt_names) {
    // The extension file carries the alternative names that the host check compares, marks the
    // certificate as not an authority, and limits it to server use. The key and request are made
    // first, then signed by the authority; -CAcreateserial creates its serial file on first use.
    testing::write_text(folder / (name + ".ext"),
                        "subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\n"
                        "extendedKeyUsage=serverAuth\n");
    openssl(folder, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                     "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name});
    openssl(folder, {"x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem", "-CAkey",
                     authority + ".key", "-CAcreateserial", "-out", name + ".pem", "-days", "2",
                     "-extfile", name + ".ext"});
}

// One aiosmtpd process with its certificate, killed with the object.
class RealSmtpServer {
public:
    // The folder name combines mode and certificate, so servers with a different pair keep their
    // mails and logs apart. The port is only known to be free at lookup, before the process binds
    // it.
    RealSmtpServer(const TempFolder& folder, const std::string& mode, const std::string& cert)
        : out_(folder / ("out-" + mode + "-" + cert)), port_(testing::free_tcp_port()) {
        std::filesystem::create_directories(out_);
        process_.emplace(std::vector<std::string>{
                             "/usr/bin/python3",
                             (testing::source_dir() / "tests/fixtures/aiosmtpd_server.py").string(),
                             "--port", std::to_string(port_), "--mode", mode, "--cert",
                             (folder / (cert + ".pem")).string(), "--key",
                             (folder / (cert + ".key")).string(), "--user", USER, "--password",
                             PASSWORD, "--out", out_.string()},
                         std::vector<std::pair<std::string, std::string>>{},
                         out_ / "server.log");
    }

    // Waits until the server accepts connections; false at once when it has ended.
    bool ready() {
        // Polls in 200 ms steps for up to 20 s. Checking running() first ends the wait at once for
        // a server that died at startup, and callers then print its log.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!process_->running()) return false;
            if (testing::wait_for_tcp_port(port_, 200ms)) return true;
        }
        return false;
    }
    std::uint16_t port() const { return port_; }
    std::string server_log() const { return testing::read_text(out_ / "server.log"); }

    // The n-th received mail (1-based) as the server parsed it.
    std::optional<nlohmann::json> wait_for_mail(int n) {
        // Polls for mail-<n>.json in the output folder for up to 10 s. No value means the file
        // never appeared.
        const auto file = out_ / ("mail-" + std::to_string(n) + ".json");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(file)) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);  // polling a file the other process writes
        }
        return nlohmann::json::parse(testing::read_text(file));
    }

private:
    std::filesystem::path out_;
    std::uint16_t port_;
    // Held in an optional so the process starts in the constructor body, after the output folder
    // has been created.
    std::optional<ChildProcess> process_;
};

// Certificates are made once per suite, in a TempFolder held through a static pointer because the
// suite hooks are static. Every test and every server uses them.
class RealServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder();
        make_authority(*folder_, "test-ca");
        make_authority(*folder_, "stranger-ca");
        make_server_certificate(*folder_, "localhost", "test-ca", "DNS:localhost,IP:127.0.0.1");
        make_server_certificate(*folder_, "other-host", "test-ca", "DNS:other-host.invalid");
        make_server_certificate(*folder_, "untrusted", "stranger-ca", "DNS:localhost");
        // OpenSSL reads this when the mail sender loads the default trust store.
        ::setenv("SSL_CERT_FILE", (folder_->path() / "test-ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(HasFatalFailure());
        // A fresh key is made for each test. settings() encrypts the password with it, and
        // send_mail must decrypt with the same key.
        ASSERT_TRUE(logger::open_log_file(folder_->path() / "NODEWARD.log"));
        ASSERT_TRUE(password_key::use(password_key::generate()));
    }
    void TearDown() override { logger::close_log_file(); }

    // The host localhost gives the certificate check a name to match. value() throws if encrypt
    // gives no value.
    SmtpConnection settings(std::uint16_t port, int encryption) const {
        return SmtpConnection(true, "localhost", port, "nodeward@example.test", USER,
                              encrypt(PASSWORD).value(), {"a@example.test", "b@example.test"},
                              encryption);
    }

    static TempFolder* folder_;
};

TempFolder* RealServer::folder_ = nullptr;

TEST_F(RealServer, MailsArriveOverStartTlsAndTlsWithTheDecryptedPassword) {
    // The line holding only a dot arrives intact only if the sender stuffs it and the server
    // unstuffs it.
    const std::string contents = "Node PACS is down.\n.\nSecond line\n\n" + SIGNATURE;
    for (const auto& [mode, encryption] : {std::pair<std::string, int>{"starttls", 1}, {"tls", 2}}) {
        SCOPED_TRACE(mode);
        RealSmtpServer server(*folder_, mode, "localhost");
        ASSERT_TRUE(server.ready()) << server.server_log();

        ASSERT_EQ(send_mail("Status \xc3\xa4nderung", contents, settings(server.port(), encryption), true),
                  std::nullopt)
            << server.server_log();
        // Left at its default, the last argument gives no X-Priority, as the header checks below
        // show.
        ASSERT_EQ(send_mail("Test mail", contents, settings(server.port(), encryption)), std::nullopt);

        // Mails are read by number, so file 1 must be the priority mail that was sent first.
        const auto first = server.wait_for_mail(1);
        const auto second = server.wait_for_mail(2);
        ASSERT_TRUE(first && second) << server.server_log();
        for (const auto* mail : {&*first, &*second}) {
            EXPECT_EQ((*mail)["login"], USER);
            // The server saw the decrypted password, not the stored token.
            EXPECT_EQ((*mail)["password"], PASSWORD);
            EXPECT_EQ((*mail)["mail_from"], "nodeward@example.test");
            EXPECT_THAT((*mail)["rcpt_tos"].get<std::vector<std::string>>(),
                        ElementsAre("a@example.test", "b@example.test"));
            EXPECT_EQ((*mail)["from"], "nodeward@example.test");
            EXPECT_EQ((*mail)["to"], "a@example.test, b@example.test");
            EXPECT_EQ((*mail)["content_type"], "text/plain");
            EXPECT_EQ((*mail)["charset"], "utf-8");
            EXPECT_EQ((*mail)["body"], contents);
        }
        EXPECT_EQ((*first)["subject"], "Status \xc3\xa4nderung");
        EXPECT_EQ((*first)["x_priority"], "2");
        EXPECT_THAT((*first)["header_names"].get<std::vector<std::string>>(),
                    ElementsAre("Subject", "From", "To", "X-Priority", "MIME-Version",
                                "Content-Type", "Content-Transfer-Encoding"));
        EXPECT_EQ((*second)["subject"], "Test mail");
        EXPECT_TRUE((*second)["x_priority"].is_null());
        EXPECT_THAT((*second)["header_names"].get<std::vector<std::string>>(),
                    ElementsAre("Subject", "From", "To", "MIME-Version", "Content-Type",
                                "Content-Transfer-Encoding"));
    }
}

TEST_F(RealServer, WrongPasswordIsRefusedByTheServer) {
    RealSmtpServer server(*folder_, "tls", "localhost");
    ASSERT_TRUE(server.ready()) << server.server_log();
    SmtpConnection wrong = settings(server.port(), 2);
    // Only the password token changes. The server's refusal maps to a fixed text.
    wrong.password = encrypt("not the password").value();
    EXPECT_EQ(send_mail("s", "b", wrong),
              "Sending mail failed: Server did not accept username / password combination");
}

TEST_F(RealServer, CertificatesThatDoNotProveTheServerAreRefused) {
    struct Case {
        std::string cert;
        std::string mode;
        int encryption;
        std::string detail;
    };
    // One certificate names another host and is tried in both modes; another comes from the
    // untrusted authority. The TLS library writes the failure, so only its detail is matched, and
    // no mail file may exist afterwards.
    const Case cases[] = {
        {"other-host", "tls", 2, "hostname mismatch"},
        {"other-host", "starttls", 1, "hostname mismatch"},
        {"untrusted", "tls", 2, "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.mode);
        RealSmtpServer server(*folder_, c.mode, c.cert);
        ASSERT_TRUE(server.ready()) << server.server_log();
        const auto result = send_mail("s", "b", settings(server.port(), c.encryption));
        ASSERT_TRUE(result.has_value());
        EXPECT_THAT(*result, StartsWith("Sending mail failed: unhandled exception: "));
        EXPECT_THAT(*result, HasSubstr(c.detail));
        EXPECT_FALSE(std::filesystem::exists(folder_->path() / ("out-" + c.mode + "-" + c.cert) / "mail-1.json"));
    }
}

}  // namespace
}  // namespace nodeward
