#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <qelsms/qelsms.hpp>

#include "client_options.hpp"
#include "http_settings.hpp"
#include "test_server.hpp"
#include "transports.hpp"

namespace qelsms {
namespace {

using namespace std::chrono_literals;
using test::CallbackCollector;
using test::LoopbackServer;

// A raw query value ("a=1&b=2"), percent-decoded.
std::string queryValue(std::string_view target, std::string_view name) {
    std::string_view query = target.substr(target.find('?') + 1);
    while (!query.empty()) {
        const std::string_view pair = query.substr(0, query.find('&'));
        if (pair.substr(0, pair.find('=')) == name)
            return test::percentDecode(pair.substr(pair.find('=') + 1));
        if (pair.size() == query.size()) break;
        query.remove_prefix(pair.size() + 1);
    }
    return "<missing>";
}

// Answers with the credentials and body the request arrived with, so each
// callback can tell whose request the answer belongs to.
void echoCredentials(const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json answer = {{"user", queryValue(req.target, "Username")},
                                   {"password", queryValue(req.target, "Password")},
                                   {"body", req.body}};
    res.set_content(answer.dump(), "application/json");
}

std::string baseURLOf(const char* scheme, int port) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/api/";
}

// Starts all four operations on `client`, tagging every text with `tag`.
void startAllFour(const Client& client, const std::string& tag, const CompletionHandler& done,
                  const ErrorHandler& failed) {
    client.GetBalance(done, failed);
    client.SingleSMS({.MobileNumbers = {"97450000001"}, .Message = tag, .SenderName = "S"}, done, failed);
    client.BulkSMS({.MobileNumbers = {"97450000001"}, .Message = tag, .SenderName = "S"}, done, failed);
    client.CustomSMS({.MessageDetails = {{"97450000001", tag}}, .SenderName = "S"}, done, failed);
}

// Credentials that must be encoded to survive in a query, including ones that
// would smuggle in a second parameter if they weren't.
struct Account {
    std::string user;
    std::string password;
};
const Account kAlice{"alice&co", "pa ss=1+2%"};
const Account kBob{"bob/\xC3\xBC", "s&Password=x#"};

// Plain HTTP: what is under test is whose credentials each request carries,
// and TLS handshakes by the dozen are slow enough under ThreadSanitizer to
// time out on a busy machine.
TEST(ClientConcurrency, TwoAccountsOnEightThreadsEachSendTheirOwnCredentials) {
    LoopbackServer server(false);
    server.setHandler(echoCredentials);
    const Client alice(kAlice.user, kAlice.password, baseURLOf("http", server.port()));
    const Client bob(kBob.user, kBob.password, baseURLOf("http", server.port()));

    constexpr int kThreads = 8;
    constexpr int kRounds = 10;  // four operations each
    constexpr int kTotal = kThreads * kRounds * 4;
    // Shared with the callbacks, which outlive this test if it times out.
    const auto collector = std::make_shared<CallbackCollector>();
    const auto mismatched = std::make_shared<std::atomic<int>>(0);

    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const Client& client = t % 2 == 0 ? alice : bob;
            const Account& account = t % 2 == 0 ? kAlice : kBob;
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                const std::string tag = account.user + "|" + std::to_string(t) + "|" + std::to_string(round);
                const auto done = [collector, forward = collector->completion(), mismatched, tag,
                                   account](nlohmann::json answer) {
                    const bool mine = answer.at("user") == account.user &&
                                      answer.at("password") == account.password &&
                                      (answer.at("body") == "" ||
                                       answer.at("body").get<std::string>().find(tag) != std::string::npos);
                    if (!mine) ++*mismatched;
                    forward(std::move(answer));
                };
                const auto failed = [collector, forward = collector->error()](std::string message) {
                    forward(std::move(message));
                };
                startAllFour(client, tag, done, failed);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(collector->waitFor(kTotal, 60s)) << collector->count() << " answered";
    std::vector<std::string> errors;
    for (const auto& outcome : collector->outcomes()) {
        if (outcome.error) errors.push_back(*outcome.error);
    }
    EXPECT_EQ(errors, std::vector<std::string>{});
    EXPECT_EQ(*mismatched, 0);

    // The server's side: every request carries one account's pair, never a
    // mix, and its text names the same account.
    int fromAlice = 0;
    int fromBob = 0;
    for (const auto& request : server.received()) {
        const Account sent{queryValue(request.target, "Username"), queryValue(request.target, "Password")};
        const bool isAlice = sent.user == kAlice.user && sent.password == kAlice.password;
        const bool isBob = sent.user == kBob.user && sent.password == kBob.password;
        ASSERT_TRUE(isAlice || isBob) << request.target;
        if (request.method == "POST") {
            const auto text = nlohmann::json::parse(request.body).dump();
            EXPECT_NE(text.find(isAlice ? "alice&co|" : "bob/"), std::string::npos) << text;
        }
        ++(isAlice ? fromAlice : fromBob);
    }
    EXPECT_EQ(fromAlice, kTotal / 2);
    EXPECT_EQ(fromBob, kTotal / 2);
}

TEST(ClientBaseURL, DefaultsToTheLibrarysBaseURL) {
    const Client client("u", "p");
    EXPECT_EQ(client.baseURL(), QELSMS_TEST_BASE_URL);
    EXPECT_EQ(client.baseURL(), Client::defaultBaseURL());
    EXPECT_EQ(client.user(), "u");

    LoopbackServer server;
    test::routeProductionHostTo(server.port());
    CallbackCollector collector;
    client.GetBalance(collector.completion(), collector.error());
    ASSERT_TRUE(collector.waitFor(1));
    ASSERT_TRUE(collector.outcomes().at(0).value) << collector.outcomes().at(0).error.value_or("");
    EXPECT_EQ(server.received().at(0).target, "/api/Credits/GetBalance/?Username=u&Password=p");
}

// A plain-HTTP base URL works, and a client sends exactly what SMSManager
// sends for the same account and request.
TEST(ClientBaseURL, PlainHttpServerGetsTheSameRequestsAsSMSManagerSends) {
    LoopbackServer plain(false);
    LoopbackServer production;
    test::routeProductionHostTo(production.port());
    const Client client(kAlice.user, kAlice.password, baseURLOf("http", plain.port()));
    SMSManager::user = kAlice.user;
    SMSManager::password = kAlice.password;

    CallbackCollector viaClient;
    CallbackCollector viaManager;
    const BulkSMSRequest bulk{.MobileNumbers = {"97450000001", "97450000002"},
                              .Message = "Hi",
                              .SenderName = "S",
                              .ScheduledDate = "2030-01-01 00:00:00",
                              .ReferenceName = "r",
                              .QuorviFinalURL = ""};
    const CustomSMSRequest custom{
        .MessageDetails = {{"2", "b"}, {"1", "a"}}, .SenderName = "S", .RemoveDuplicates = true};
    const SingleSMSRequest single{.MobileNumbers = {"1"}, .Message = "m", .SenderName = "s", .Quorvi = true};
    // One at a time, so both servers see the same order.
    client.GetBalance(viaClient.completion(), viaClient.error());
    ASSERT_TRUE(viaClient.waitFor(1));
    client.SingleSMS(single, viaClient.completion(), viaClient.error());
    ASSERT_TRUE(viaClient.waitFor(2));
    client.BulkSMS(bulk, viaClient.completion(), viaClient.error());
    ASSERT_TRUE(viaClient.waitFor(3));
    client.CustomSMS(custom, viaClient.completion(), viaClient.error());
    ASSERT_TRUE(viaClient.waitFor(4));
    SMSManager::GetBalance(viaManager.completion(), viaManager.error());
    ASSERT_TRUE(viaManager.waitFor(1));
    SMSManager::SingleSMS(single, viaManager.completion(), viaManager.error());
    ASSERT_TRUE(viaManager.waitFor(2));
    SMSManager::BulkSMS(bulk, viaManager.completion(), viaManager.error());
    ASSERT_TRUE(viaManager.waitFor(3));
    SMSManager::CustomSMS(custom, viaManager.completion(), viaManager.error());
    ASSERT_TRUE(viaManager.waitFor(4));
    SMSManager::user = "";
    SMSManager::password = "";

    for (const auto& outcome : viaClient.outcomes())
        EXPECT_TRUE(outcome.value) << outcome.error.value_or("");
    const auto fromClient = plain.received();
    const auto fromManager = production.received();
    ASSERT_EQ(fromClient.size(), 4u);
    ASSERT_EQ(fromManager.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fromClient[i].method, fromManager[i].method);
        EXPECT_EQ(fromClient[i].target, fromManager[i].target);
        EXPECT_EQ(fromClient[i].body, fromManager[i].body);
        EXPECT_EQ(fromClient[i].headers.find("Content-Type") == fromClient[i].headers.end(),
                  fromManager[i].headers.find("Content-Type") == fromManager[i].headers.end());
    }
    EXPECT_EQ(fromClient[0].target.rfind("/api/Credits/GetBalance/?Username=alice%26co&Password=", 0), 0u);
}

TEST(ClientLifetime, DestroyingAClientWithRequestsInFlightStillDeliversTheirCallbacks) {
    LoopbackServer server(false);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    server.setHandler([opened](const httplib::Request& req, httplib::Response& res) {
        opened.wait_for(20s);  // bounded, so a failing test still ends
        echoCredentials(req, res);
    });

    // Shared with the callbacks, which outlive this test if it fails.
    const auto collector = std::make_shared<CallbackCollector>();
    const CompletionHandler done = [collector, forward = collector->completion()](nlohmann::json value) {
        forward(std::move(value));
    };
    const ErrorHandler failed = [collector, forward = collector->error()](std::string message) {
        forward(std::move(message));
    };
    auto client = std::make_unique<Client>(kBob.user, kBob.password, baseURLOf("http", server.port()));
    startAllFour(*client, "first", done, failed);
    startAllFour(*client, "second", done, failed);
    client.reset();

    // Every request reaches the server after its client is gone, and waits there.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.receivedCount() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(collector->count(), 0u);
    gate.set_value();

    ASSERT_TRUE(collector->waitFor(8, 30s));
    for (const auto& outcome : collector->outcomes()) {
        ASSERT_TRUE(outcome.value) << outcome.error.value_or("");
        EXPECT_EQ(outcome.value->at("user"), kBob.user);
        EXPECT_EQ(outcome.value->at("password"), kBob.password);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(collector->count(), 8u);
}

// The messages every operation gives, with the callback kinds, collected
// synchronously: a refusal must arrive before the call returns.
struct Refusals {
    std::vector<std::string> errors;
    int completions = 0;
    bool operator==(const Refusals&) const = default;
};

template <class Operations>
Refusals refusalsOf(Operations&& operations) {
    Refusals refusals;
    const CompletionHandler done = [&](nlohmann::json) { ++refusals.completions; };
    const ErrorHandler failed = [&](std::string message) { refusals.errors.push_back(std::move(message)); };
    operations(done, failed);
    return refusals;
}

Refusals clientRefusals(const Client& client) {
    return refusalsOf([&](const CompletionHandler& done, const ErrorHandler& failed) {
        startAllFour(client, "x", done, failed);
    });
}

Refusals managerRefusals(const Account& account) {
    SMSManager::user = account.user;
    SMSManager::password = account.password;
    auto refusals = refusalsOf([](const CompletionHandler& done, const ErrorHandler& failed) {
        SMSManager::GetBalance(done, failed);
        SMSManager::SingleSMS({.MobileNumbers = {"97450000001"}, .Message = "x", .SenderName = "S"}, done,
                              failed);
        SMSManager::BulkSMS({.MobileNumbers = {"97450000001"}, .Message = "x", .SenderName = "S"}, done,
                            failed);
        SMSManager::CustomSMS({.MessageDetails = {{"97450000001", "x"}}, .SenderName = "S"}, done, failed);
    });
    SMSManager::user = "";
    SMSManager::password = "";
    return refusals;
}

struct RefusalCase {
    const char* name;
    Account account;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ClientRefusal, GivesSMSManagersMessagesBeforeReturningAndSendsNothing) {
    LoopbackServer server;
    test::routeProductionHostTo(server.port());
    const Account& account = GetParam().account;
    const Refusals fromClient = clientRefusals(Client(account.user, account.password));
    const Refusals fromManager = managerRefusals(account);
    EXPECT_EQ(fromClient.errors, fromManager.errors);
    EXPECT_EQ(fromClient.errors,
              (std::vector<std::string>{"Kindly set user and password before checking balance",
                                        "Kindly set user and password before sending message",
                                        "Kindly set user and password before sending message",
                                        "Kindly set user and password before sending message"}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.receivedCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientRefusal,
                         testing::Values(RefusalCase{"BothEmpty", {"", ""}},
                                         RefusalCase{"NoPassword", {"u", ""}},
                                         RefusalCase{"NoUser", {"", "p"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// In a network namespace of its own a process has no route, so both faces
// must give the connectivity refusal, and the same one.
TEST(ClientRefusalWithoutNetwork, MatchesSMSManager) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        const Refusals fromClient = clientRefusals(Client("u", "p"));
        const Refusals fromManager = managerRefusals({"u", "p"});
        std::string report;
        for (const auto& message : fromClient.errors)
            report += message + "\n";
        report += fromClient == fromManager ? "same" : "different";
        (void)!write(pipeFds[1], report.data(), report.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string report;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "not allowed to create a network namespace";
    const std::string line = "Network connectivity is falied\n";
    EXPECT_EQ(report, line + line + line + line + "same");
}

TEST(ClientInputs, EmptyMessageMapLogsOneLineAndCallsNothing) {
    const Client client("u", "p");
    int callbacks = 0;
    testing::internal::CaptureStdout();
    client.CustomSMS(
        {}, "S", "", false, std::nullopt, false, std::nullopt, false, false, false, std::nullopt,
        std::nullopt, [&](nlohmann::json) { ++callbacks; }, [&](std::string) { ++callbacks; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Sender list is empty\n");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(callbacks, 0);
}

// A base URL is refused when it can't name the endpoints, or would send or
// swallow credentials; the reason never repeats a credential.
struct BaseURLCase {
    const char* name;
    const char* url;
    const char* reason;  // part of the exception's text; null: accepted
};

void PrintTo(const BaseURLCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientBaseURLs : public testing::TestWithParam<BaseURLCase> {};

TEST_P(ClientBaseURLs, AreRefusedWithAReasonThatHoldsNoCredential) {
    const BaseURLCase& c = GetParam();
    if (c.reason == nullptr) {
        EXPECT_NO_THROW(Client("u", "p", c.url));
        return;
    }
    try {
        Client("u", "p", c.url);
        ADD_FAILURE() << "accepted " << c.url;
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.reason), std::string::npos) << what;
        EXPECT_EQ(what.find("secret"), std::string::npos) << what;
        EXPECT_EQ(what.find("alice"), std::string::npos) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientBaseURLs,
    testing::Values(BaseURLCase{"NotAURL", "not a url", "http or https URL ending in '/'"},
                    BaseURLCase{"OtherScheme", "ftp://host/api/", "http or https URL ending in '/'"},
                    BaseURLCase{"NoTrailingSlash", "https://host/api", "http or https URL ending in '/'"},
                    BaseURLCase{"Empty", "", "http or https URL ending in '/'"},
                    BaseURLCase{"BlankInHost", "https://ho st/api/", "http or https URL ending in '/'"},
                    BaseURLCase{"MalformedWithPassword", "https://alice:secret@ho st/api/",
                                "http or https URL ending in '/'"},
                    BaseURLCase{"UserAndPassword", "http://alice:secret@host/api/", "user information"},
                    BaseURLCase{"UserOnly", "https://alice@host/api/", "user information"},
                    BaseURLCase{"EmptyUserInformation", "https://@host/api/", "user information"},
                    BaseURLCase{"Query", "https://host/api/?secret=1&x=/", "query or a fragment"},
                    BaseURLCase{"EmptyQuery", "https://host/?/", "query or a fragment"},
                    BaseURLCase{"Fragment", "https://host/api/#secret/", "query or a fragment"},
                    BaseURLCase{"PlainHttpWithPort", "http://127.0.0.1:1/api/", nullptr},
                    BaseURLCase{"AtSignInThePath", "https://host/api/@v1/", nullptr},
                    BaseURLCase{"IPv6", "https://[::1]:8443/api/", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A client's own settings rule its requests, whatever the process-wide ones
// say; a call without them still runs under the process-wide ones.
TEST(ClientOwnOptions, RuleItsRequestsAndNoOthers) {
    LoopbackServer server(false);  // answers {"ok":true}, 11 bytes
    configureHttpClient(HttpClientOptions{});
    HttpClientOptions tight;
    tight.maxAnswerBytes = 4;
    auto own = std::make_shared<detail::ClientOptions>();
    own->account = "tight";
    own->settings = detail::settingsFrom(tight);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) +
                            "/api/Credits/GetBalance/?Username=u&Password=p";

    const auto call = [&](std::shared_ptr<const detail::ClientOptions> options) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        detail::getNetworkCall(
            {"u", "p"}, url,
            detail::Callbacks{{}, {}, [promise](Outcome o) { promise->set_value(std::move(o)); }},
            std::move(options));
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
        return future.get();
    };
    const Outcome withOwn = call(own);
    ASSERT_FALSE(withOwn.ok());
    EXPECT_EQ(withOwn.error().message, "Client error!");
    EXPECT_EQ(withOwn.error().kind, ErrorKind::UnusableAnswer);
    const Outcome withoutOwn = call(nullptr);
    EXPECT_TRUE(withoutOwn.ok()) << withoutOwn.error().message;
}

}  // namespace
}  // namespace qelsms
