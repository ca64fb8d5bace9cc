// The log hook (what each exchange tells, and that no credential ever shows)
// and the proxy options, through a real tinyproxy on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qelsms/qelsms.hpp>

#include "engine_log.hpp"
#include "sandbox_process.hpp"
#include "test_server.hpp"

namespace qelsms::test {
namespace {

// Unreserved characters only, so the query carries them as they are.
constexpr const char* kUser = "sentinel-user-5c1e";
constexpr const char* kPassword = "Sentinel-Pw-93be7";

struct LogLine {
    LogLevel level;
    std::string text;
};

class LogCollector {
public:
    LogHandler handler() {
        return [this](LogLevel level, std::string_view text) {
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(text)});
        };
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string all() const {
        std::string text;
        for (const auto& line : lines())
            text += std::string(toString(line.level)) + ": " + line.text + "\n";
        return text;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Debian's tinyproxy on 127.0.0.1, letting CONNECT through only to
// `connectPort`; killed on destruction.
class TinyProxy {
public:
    explicit TinyProxy(int connectPort) {
        char pattern[] = "/tmp/qelsms-proxy-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        port_ = closedPort();
        const std::string conf = dir_ + "/tinyproxy.conf";
        std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort "
                            << connectPort << "\nLogFile \"" << dir_ << "/tinyproxy.log\"\nLogLevel Info\n"
                            << "Timeout 30\nMaxClients 64\n";
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl("/usr/bin/tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !accepts(port_); ++i)
            usleep(50'000);
        if (!accepts(port_)) throw std::runtime_error("tinyproxy did not start");
    }
    ~TinyProxy() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(dir_);
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const {
        std::ifstream in(dir_ + "/tinyproxy.log");
        return {std::istreambuf_iterator<char>(in), {}};
    }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

HttpClientOptions routedTo(const SandboxProcess& sandbox, LogHandler handler) {
    HttpClientOptions options;
    options.caFile = sandbox.caFile();
    options.connectTo = {productionHost() + ":" + std::to_string(productionPort()) +
                         ":127.0.0.1:" + std::to_string(sandbox.port())};
    options.timeoutSeconds = 10;
    options.logHandler = std::move(handler);
    return options;
}

// One GetBalance through `client`; its error message, or "" on success.
std::string balanceError(const Client& client) {
    CallbackCollector collector;
    client.GetBalance(collector.completion(), collector.error());
    EXPECT_TRUE(collector.waitFor(1));
    const auto outcomes = collector.outcomes();
    return outcomes.empty() || !outcomes[0].error ? "" : *outcomes[0].error;
}

void expectNoCredentials(const LogCollector& log) {
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find(kPassword), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find(kUser), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find('?'), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("Password"), std::string::npos) << line.text;
    }
}

class LogRedaction : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sandbox_ = new SandboxProcess(); }
    static void TearDownTestSuite() { delete sandbox_; }
    void SetUp() override {
        sandbox_->reset();
        sandbox_->putAccount(kUser, kPassword, 100);
    }
    static SandboxProcess* sandbox_;
};
SandboxProcess* LogRedaction::sandbox_ = nullptr;

// Every failure the library can meet, at debug level: the line says why, and
// neither credential appears anywhere.
TEST_F(LogRedaction, EveryFailureTellsWhyWithoutCredentials) {
    struct Case {
        const char* name;
        nlohmann::json fault;  // armed on the sandbox, unless null
        std::string baseURL;   // instead of the production host, unless empty
        bool trustSandbox;
        std::string expectedError;  // how the message starts
        std::string expectedLine;   // a regular expression
    };
    const std::string closed = "https://127.0.0.1:" + std::to_string(closedPort()) + "/api/";
    const std::string sandboxURL = sandbox_->url();
    const std::vector<Case> cases = {
        {"closed port", nullptr, closed, true, "Client error!",
         "GET https://127\\.0\\.0\\.1:\\d+/api/Credits/"
         "GetBalance/ failed: .*(refused|connect).*no connection"},
        {"untrusted certificate", nullptr, sandboxURL, false, "Client error!",
         "failed: .*certificate not trusted: unable to get local issuer certificate"},
        {"closed without answer", {{"type", "close"}}, "", true, "Client error!", "failed: .*curl error 52"},
        {"reset", {{"type", "reset"}}, "", true, "Client error!", "failed: .*curl error \\d+"},
        {"time-out",
         {{"type", "delay"}, {"delayMs", 4000}},
         "",
         true,
         "Client error!",
         "failed: .*(timed out|Timeout|too slow).*curl error 28"},
        {"HTML page",
         {{"type", "html-500"}},
         "",
         true,
         "JSON error: ",
         "-> 500 text/html.*refused by the server"},
        {"wrong media type",
         {{"type", "wrong-media-type"}},
         "",
         true,
         "Wrong MIME type!",
         "-> 200 text/plain.*not a JSON answer"},
        {"too large",
         {{"type", "oversized"}},
         "",
         true,
         "Client error!",
         "failed: answer larger than the library accepts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox_->reset();
        sandbox_->putAccount(kUser, kPassword, 100);
        if (!c.fault.is_null()) sandbox_->armFault(c.fault);
        LogCollector log;
        HttpClientOptions options = routedTo(*sandbox_, log.handler());
        if (!c.trustSandbox) options.caFile.clear();
        if (c.fault.contains("delayMs")) options.timeoutSeconds = 1;
        configureHttpClient(options);
        const Client client(kUser, kPassword,
                            c.baseURL.empty() ? std::string(Client::defaultBaseURL()) : c.baseURL);
        const std::string error = balanceError(client);
        EXPECT_TRUE(error.starts_with(c.expectedError)) << error;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2U) << log.all();
        EXPECT_EQ(lines[0].level, LogLevel::debug);
        EXPECT_EQ(lines[1].level, LogLevel::warning) << log.all();
        EXPECT_TRUE(std::regex_search(lines[1].text, std::regex(c.expectedLine))) << log.all();
        expectNoCredentials(log);
    }
}

TEST_F(LogRedaction, RefusedCallsAndProviderRefusalsLogNoCredentials) {
    LogCollector log;
    configureHttpClient(routedTo(*sandbox_, log.handler()));
    // The provider's refusal of a wrong password, of a bad body, and a call
    // refused before anything is sent.
    EXPECT_EQ(balanceError(Client(kUser, "Wrong-Pw-1")), "Authorization has been denied for this request.");
    EXPECT_EQ(balanceError(Client(kUser, "")), "Kindly set user and password before checking balance");
    CallbackCollector collector;
    Client(kUser, kPassword)
        .SingleSMS({"12"}, "hello", "Sender", false, {}, {}, false, {}, {}, collector.completion(),
                   collector.error());
    ASSERT_TRUE(collector.waitFor(1));
    EXPECT_TRUE(collector.outcomes()[0].error.has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4U) << log.all();
    EXPECT_TRUE(
        std::regex_search(lines[1].text, std::regex("-> 401 application/json.*refused by the server")));
    EXPECT_TRUE(std::regex_search(lines[3].text, std::regex("POST .*/SingleSMS/ -> 400 ")));
    expectNoCredentials(log);
}

TEST_F(LogRedaction, StartAndEndLinesCarryTheExchangesFacts) {
    LogCollector log;
    configureHttpClient(routedTo(*sandbox_, log.handler()));
    // A host no earlier test connected to, so the first call needs a new
    // connection.
    const Client client(kUser, kPassword, "https://localhost:" + std::to_string(sandbox_->port()) + "/api/");
    ASSERT_EQ(balanceError(client), "");
    ASSERT_EQ(balanceError(client), "");
    CallbackCollector collector;
    client.SingleSMS({"+966500000001"}, "hello", "Sender", false, {}, {}, false, {}, {},
                     collector.completion(), collector.error());
    ASSERT_TRUE(collector.waitFor(1));
    ASSERT_FALSE(collector.outcomes()[0].error) << *collector.outcomes()[0].error;

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 6U) << log.all();
    const std::string target =
        "GET https://localhost:" + std::to_string(sandbox_->port()) + "/api/Credits/GetBalance/";
    EXPECT_EQ(lines[0].level, LogLevel::debug);
    EXPECT_TRUE(std::regex_match(lines[0].text, std::regex(target + " started"))) << lines[0].text;
    EXPECT_EQ(lines[1].level, LogLevel::info);
    const std::string facts = "\\d+ bytes up, [1-9]\\d* bytes down, \\d+ ms, peer 127\\.0\\.0\\.1:" +
                              std::to_string(sandbox_->port());
    EXPECT_TRUE(std::regex_match(
        lines[1].text, std::regex(target + " -> 200 application/json.*, " + facts + ", new connection")))
        << lines[1].text;
    EXPECT_TRUE(std::regex_search(lines[3].text, std::regex(facts + ", reused connection"))) << lines[3].text;
    EXPECT_TRUE(std::regex_match(lines[4].text, std::regex("POST https://.*/api/SendSMS/SingleSMS/ started, "
                                                           "[1-9]\\d* bytes to send")))
        << lines[4].text;
    EXPECT_TRUE(std::regex_search(lines[5].text, std::regex("-> 200 .*, [1-9]\\d* bytes up, ")))
        << lines[5].text;
    expectNoCredentials(log);
}

TEST_F(LogRedaction, AHandlerThatThrowsDoesNotStopTheCalls) {
    std::atomic<int> calls{0};
    configureHttpClient(routedTo(*sandbox_, [&calls](LogLevel, std::string_view) {
        ++calls;
        throw std::runtime_error("handler failed");
    }));
    EXPECT_EQ(balanceError(Client(kUser, kPassword)), "");
    EXPECT_EQ(balanceError(Client(kUser, kPassword)), "");
    EXPECT_EQ(calls.load(), 4);
}

// The README's order: route to the sandbox, then add a log handler. Built on
// httpClientOptions(), the second call keeps the route and the trust.
TEST_F(LogRedaction, SettingsReadBackComposeWithALaterChange) {
    configureHttpClient(routedTo(*sandbox_, {}));
    HttpClientOptions options = httpClientOptions();
    EXPECT_EQ(options.caFile, sandbox_->caFile());
    ASSERT_EQ(options.connectTo.size(), 1U);
    EXPECT_EQ(options.timeoutSeconds, 10);
    EXPECT_FALSE(options.logHandler);

    LogCollector log;
    options.logHandler = log.handler();
    configureHttpClient(options);
    EXPECT_EQ(balanceError(Client(kUser, kPassword)), "");
    EXPECT_EQ(log.lines().size(), 2U) << log.all();

    // A refused configuration leaves the settings, and what is read back, as
    // they were.
    HttpClientOptions bad = httpClientOptions();
    bad.timeoutSeconds = 0;
    EXPECT_THROW(configureHttpClient(bad), std::invalid_argument);
    EXPECT_EQ(httpClientOptions().timeoutSeconds, 10);
    EXPECT_EQ(httpClientOptions().caFile, sandbox_->caFile());

    // Replacing, not merging: the defaults come back for what is left out.
    configureHttpClient({.timeoutSeconds = 7});
    options = httpClientOptions();
    EXPECT_EQ(options.timeoutSeconds, 7);
    EXPECT_TRUE(options.caFile.empty());
    EXPECT_TRUE(options.connectTo.empty());
    EXPECT_EQ(options.deadlineSeconds, HttpClientOptions{}.deadlineSeconds);
    configureHttpClient({});
}

TEST(LogScrubbing, TextsThatQuoteAURLLoseQueryAndUserInformation) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Could not resolve host: api.example", "Could not resolve host: api.example"},
        {"URL rejected: https://h/api/x?Username=u&Password=p", "URL rejected: https://h/api/x"},
        {"proxy http://user:secret@proxy:3128 refused", "proxy http://proxy:3128 refused"},
        {"a http://u:p@h/x and https://v:q@k/y", "a http://h/x and https://k/y"},
        {"mail me@example.com at http://h/", "mail me@example.com at http://h/"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(detail::scrubbed(in), out) << in;
}

// nlohmann's writer throws on invalid UTF-8, so an application that stores
// an error or a log line as JSON would throw.
bool isValidUtf8(const std::string& text) {
    try {
        static_cast<void>(nlohmann::json(text).dump());
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

struct ForeignBytesCase {
    const char* name;
    std::string contentType;
    std::string body;
};

void PrintTo(const ForeignBytesCase& c, std::ostream* os) {
    *os << c.name;
}

class ForeignBytes : public testing::TestWithParam<ForeignBytesCase> {};

// Bytes that are not UTF-8 come off the wire (a UTF-16 answer, a media type
// in Latin-1); the texts the library builds from them must still be UTF-8,
// with the foreign bytes shown as \xNN.
TEST_P(ForeignBytes, ErrorTextsAndLogLinesStayValidUtf8) {
    const ForeignBytesCase& c = GetParam();
    LoopbackServer server(false);
    server.setHandler([&](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(c.body, c.contentType.c_str());
    });
    std::mutex mutex;
    std::vector<std::string> lines;
    HttpClientOptions options;
    options.logHandler = [&](LogLevel, std::string_view line) {
        const std::lock_guard lock(mutex);
        lines.emplace_back(line);
    };
    configureHttpClient(options);
    const Client client("user", "secret", "http://127.0.0.1:" + std::to_string(server.port()) + "/api/");
    const qelsms::Outcome outcome = client.GetBalance().get();
    configureHttpClient({});
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(isValidUtf8(outcome.error().message)) << outcome.error().message;
    const std::lock_guard lock(mutex);
    ASSERT_FALSE(lines.empty());
    bool escaped = outcome.error().message.find("\\x") != std::string::npos;
    for (const auto& line : lines) {
        EXPECT_TRUE(isValidUtf8(line)) << line;
        escaped = escaped || line.find("\\x") != std::string::npos;
    }
    EXPECT_TRUE(escaped) << "the foreign bytes were dropped instead of shown";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForeignBytes,
    testing::Values(ForeignBytesCase{"Utf16Answer", "application/json",
                                     std::string("\xFF\xFE{\0\"\0a\0\"\0:\0\x31\0}\0", 16)},
                    ForeignBytesCase{"Latin1Answer", "application/json", "{\"a\": \"caf\xE9\"}"},
                    ForeignBytesCase{"Latin1MediaType", "text/plain; charset=caf\xE9", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyOption, MalformedProxiesAreRefusedWithoutQuotingThem) {
    for (const std::string proxy : {"proxy.example:3128", "ftp://u:secretpw@proxy:21", "http://u:secretpw@",
                                    "http://u:secretpw@h:1/path", "http://u:secretpw@h:1/?q",
                                    "http://h:1\r\n", "http://u:secretpw@h:99999"}) {
        SCOPED_TRACE(proxy);
        try {
            configureHttpClient({.proxy = proxy});
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("secretpw"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(configureHttpClient({.noProxy = "a,\nb"}), std::invalid_argument);
    for (const std::string proxy :
         {"", "none", "http://proxy.example:3128", "socks5h://u:p@127.0.0.1:1080", "https://[::1]:8443/"}) {
        EXPECT_NO_THROW(configureHttpClient({.proxy = proxy, .noProxy = "localhost,10.0.0.0/8"})) << proxy;
    }
    configureHttpClient({});
}

class ThroughProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sandbox_ = new SandboxProcess(); }
    static void TearDownTestSuite() { delete sandbox_; }
    void SetUp() override { sandbox_->reset(); }
    static SandboxProcess* sandbox_;
};
SandboxProcess* ThroughProxy::sandbox_ = nullptr;

TEST_F(ThroughProxy, HttpsGoesThroughATunnelThatNeverSeesTheQuery) {
    TinyProxy proxy(sandbox_->port());
    sandbox_->putAccount(kUser, kPassword, 100);
    LogCollector log;
    HttpClientOptions options = routedTo(*sandbox_, log.handler());
    options.proxy = proxy.url();
    configureHttpClient(options);
    EXPECT_EQ(balanceError(Client(kUser, kPassword)), "");
    EXPECT_EQ(sandbox_->requestsTo("/api/Credits/GetBalance/"), 1U);
    const std::string proxyLog = proxy.log();
    // The connect-to entry names where the tunnel goes.
    EXPECT_NE(proxyLog.find("CONNECT 127.0.0.1:" + std::to_string(sandbox_->port())), std::string::npos)
        << proxyLog;
    EXPECT_EQ(proxyLog.find(kPassword), std::string::npos);
    EXPECT_EQ(proxyLog.find(kUser), std::string::npos);
    EXPECT_EQ(proxyLog.find("GetBalance"), std::string::npos);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2U) << log.all();
    EXPECT_NE(lines[0].text.find("through proxy " + proxy.url()), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[1].text.find("peer " + proxy.url().substr(7)), std::string::npos) << lines[1].text;
}

TEST_F(ThroughProxy, PlainHttpIsForwardedByTheProxy) {
    SandboxChild plain({"--http", "--port", "0"});
    TinyProxy proxy(sandbox_->port());
    configureHttpClient({.timeoutSeconds = 10, .proxy = proxy.url()});
    EXPECT_EQ(balanceError(Client("demo", "demo-password", plain.url())), "");
    EXPECT_NE(
        proxy.log().find("GET http://127.0.0.1:" + std::to_string(plain.port()) + "/api/Credits/GetBalance/"),
        std::string::npos)
        << proxy.log();
}

TEST_F(ThroughProxy, AProxyThatRefusesTheTunnelFailsTheCallClearly) {
    TinyProxy proxy(sandbox_->port() == 443 ? 444 : 443);  // CONNECT allowed elsewhere only
    LogCollector log;
    HttpClientOptions options = routedTo(*sandbox_, log.handler());
    options.proxy = proxy.url();
    configureHttpClient(options);
    EXPECT_EQ(balanceError(Client(kUser, kPassword)), "Client error!");
    EXPECT_EQ(sandbox_->requestsTo("/api/Credits/GetBalance/"), 0U);
    expectNoCredentials(log);
    EXPECT_NE(log.all().find("the proxy refused the tunnel with status 403"), std::string::npos) << log.all();
    EXPECT_NE(proxy.log().find("Refused CONNECT"), std::string::npos) << proxy.log();

    // Nothing reached the provider, so a retry is safe.
    const Outcome outcome = Client(kUser, kPassword).GetBalance().get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, ErrorKind::CouldNotConnect) << toString(outcome.error().kind);
    EXPECT_FALSE(outcome.error().mayHaveBeenProcessed);
    EXPECT_EQ(outcome.error().httpStatus, 0);
}

TEST_F(ThroughProxy, NoProxyHostsAndNoneGoDirect) {
    TinyProxy proxy(sandbox_->port());
    HttpClientOptions options = routedTo(*sandbox_, {});
    options.proxy = proxy.url();
    options.noProxy = "localhost," + productionHost();
    configureHttpClient(options);
    EXPECT_EQ(balanceError(Client("demo", "demo-password")), "");

    // The environment's proxy applies unless the options say "none".
    const std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
    setenv("https_proxy", dead.c_str(), 1);
    setenv("HTTPS_PROXY", dead.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    configureHttpClient(routedTo(*sandbox_, {}));
    EXPECT_EQ(balanceError(Client("demo", "demo-password")), "Client error!");
    options = routedTo(*sandbox_, {});
    options.proxy = "none";
    configureHttpClient(options);
    EXPECT_EQ(balanceError(Client("demo", "demo-password")), "");
    options.proxy = proxy.url();
    configureHttpClient(options);
    EXPECT_EQ(balanceError(Client("demo", "demo-password")), "");
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");

    EXPECT_EQ(proxy.log().find("CONNECT 127"), proxy.log().rfind("CONNECT 127")) << "one tunnel only";
    EXPECT_NE(proxy.log().find("CONNECT 127"), std::string::npos);
    EXPECT_EQ(sandbox_->requestsTo("/api/Credits/GetBalance/"), 3U);
}

}  // namespace
}  // namespace qelsms::test
