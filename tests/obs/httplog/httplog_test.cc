/*
 * Exercises an HTTP transport layer that logs requests to a model endpoint and keeps secrets out
 * of the log. The helpers that clean URLs and JSON bodies, or pick tools and message shapes out of
 * a body, are first called directly. Then whole requests go through a client made by Wrap to a
 * fake local endpoint, and the captured log is searched for the expected lines. The reply is
 * queued before the request is sent, and the TESSARUNE_LOG_LLM_REQUESTS variable is set first
 * where a test depends on the body dump.
 */
#include "obs/httplog/httplog.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "base/text.h"
#include "obs/obs.h"
#include "support/fake_openai.h"
#include "support/scoped_env.h"

namespace tessarune::httplog {
namespace {

using testing::FakeOpenAI;

// Keeps everything the logger writes in memory. Writing and reading take the same mutex, so a line
// may be logged on one thread while a test reads on another.
class Capture final : public obs::Writer {
 public:
  Result<size_t> write(std::string_view b) override {
    std::lock_guard lock(mu_);
    text_ += b;
    return b.size();
  }
  // Returns a copy, so the caller can use it after the lock is released.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Gets its text through text(), which takes the lock. It must not hold the lock itself, because
  // a std::mutex cannot be locked twice by one thread.
  std::vector<std::string> lines_with(std::string_view part) {
    std::vector<std::string> out;
    for (const auto& l : tessarune::text::split(text(), "\n")) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Each Logged has its own capture, so counts of lines start from zero. The capture is declared
// first because the logger's initialiser uses it.
struct Logged {
  std::shared_ptr<Capture> out = std::make_shared<Capture>();
  logging::Logger log = obs::New(out, obs::NewLevelVar(logging::kDebug));
};

// Gives null when the client has no transport or one of another type. The pointer is borrowed and
// lasts only as long as something owns the transport.
const LoggingTransport* layer_of(const httpclient::HttpClient& c) {
  return dynamic_cast<const LoggingTransport*>(c.transport.get());
}

TEST(Wrap, KeepsAnEqualLayerAndReplacesADifferentOne) {
  Logged l;
  const httpclient::HttpClient plain{nullptr, std::chrono::seconds(7)};
  const httpclient::HttpClient once = Wrap(plain, "p1", l.log, {WithRequestBodyDump(true)});
  ASSERT_NE(layer_of(once), nullptr);
  EXPECT_EQ(once.timeout, std::chrono::seconds(7));
  EXPECT_EQ(plain.transport, nullptr);  // the given client is not changed
  // The plain client had no transport, and the layer puts the default one beneath itself.
  EXPECT_EQ(layer_of(once)->base(), httpclient::default_transport());

  // With the same provider, logger and dump setting the very same transport comes back, so
  // wrapping a client repeatedly does not stack layers.
  EXPECT_EQ(Wrap(once, "p1", l.log, {WithRequestBodyDump(true)}).transport, once.transport);

  // Each row differs from the first wrapping in one respect only: the provider, the dump setting
  // or the logger. A single difference has to be enough for a new layer.
  const struct {
    const char* provider;
    bool dump;
    bool other_logger;
  } differ[] = {{"p2", true, false}, {"p1", false, false}, {"p1", true, true}};
  for (const auto& d : differ) {
    const httpclient::HttpClient again =
        Wrap(once, d.provider, d.other_logger ? Logged().log : l.log, {WithRequestBodyDump(d.dump)});
    ASSERT_NE(again.transport, once.transport);
    ASSERT_NE(layer_of(again), nullptr);
    EXPECT_EQ(layer_of(again)->base(), httpclient::default_transport());  // exactly one logging layer
    EXPECT_EQ(layer_of(again)->provider(), d.provider);
  }
  // With no client, no logger and an empty provider name there is still a logging layer.
  EXPECT_NE(layer_of(Wrap(std::nullopt, "", std::nullopt)), nullptr);
}

TEST(SafeRequestUrl, HidesSecrets) {
  // Parameters come out sorted by name, which moves key before model, and the brackets of the
  // marker are percent-encoded. A user without a password still gets a redacted password, so the
  // output does not tell the two cases apart. The pair with the broken escape %zz is dropped while
  // its neighbours stay. Text that is no URL gives an empty string.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h/v1/chat?model=m&key=sk-1", "https://h/v1/chat?key=%5Bredacted%5D&model=m"},
      {"https://h/v1?API_Key=a&Api-Key=b", "https://h/v1?API_Key=%5Bredacted%5D&Api-Key=%5Bredacted%5D"},
      {"https://bob:hunter2@h/v1", "https://bob:%5Bredacted%5D@h/v1"},
      {"https://bob@h/v1", "https://bob:%5Bredacted%5D@h/v1"},
      {"https://h/v1?api_token=t&client_secret=s&x-api-key=k&sig=ok",
       "https://h/v1?api_token=%5Bredacted%5D&client_secret=%5Bredacted%5D&sig=ok&x-api-key=%5Bredacted%5D"},
      {"https://h/v1?b=1&bad=%zz&a=2", "https://h/v1?a=2&b=1"},
      {"https://h/v1", "https://h/v1"},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_request_url(c.in), c.want) << c.in;
}

TEST(SensitiveKey, ExactNamesAndNamesWhoseLastWordIsASecretsWord) {
  // Letter case, blanks around the name and a trailing separator do not matter. Names are split at
  // underscores, dashes, dots and capitals, so the last word of xApiKey is key. Run-together forms
  // such as refreshtoken have no such split and must match as a whole.
  for (const char* k : {"key",           " Token ",       "API_KEY",       "api-key",
                        "secret",        "password",      "credential",    "access_token",
                        "Refresh-Token", "Authorization", "AccessToken",   "refreshtoken",
                        "APIKEY",        "api_token",     "client_secret", "x-api-key",
                        "db_password",   "credentials",   "auth",          "x-auth",
                        "signature",     "aws_signature", "apiKey",        "APIKey",
                        "x.api.key",     "xApiKey",       "user_passwd",   "proxyAuthorization",
                        "HTTP_AUTH",     "session_token_"}) {
    EXPECT_TRUE(sensitive_key(k)) << k;
  }
  // A secret's word in another position does not count, as in token_count or auth_type, nor does
  // one inside a longer word, as in monkey. The plural tokens is left readable because limits such
  // as max_tokens use it.
  for (const char* k : {"model", "messages", "content", "max_tokens", "max_completion_tokens", "temperature",
                        "name", "stream", "budget_tokens", "max_new_tokens", "maxNewTokens", "keywords",
                        "author", "monkey", "token_count", "auth_type", "keyboard", "sig"}) {
    EXPECT_FALSE(sensitive_key(k)) << k;
  }
}

TEST(RedactedJson, ReplacesSecretsAtAnyDepthAndSortsKeys) {
  // Covers secrets at the top, inside an object and inside a list. The value under access_token is
  // itself an object and has to be replaced as a whole, not searched for inner keys.
  const std::string body = R"({"model":"m","api_key":"sk-1","max_tokens":5,"keywords":["k"],"author":"me",
    "nested":{"API-Key":"sk-2","list":[{"Authorization":"Bearer sk-3"},{"access_token":{"deep":"sk-4"}}]},
    "client_secret":"sk-5","a":"<b>"})";
  EXPECT_EQ(redacted_json(body), R"({
  "a": "\u003cb\u003e",
  "api_key": "[redacted]",
  "author": "me",
  "client_secret": "[redacted]",
  "keywords": [
    "k"
  ],
  "max_tokens": 5,
  "model": "m",
  "nested": {
    "API-Key": "[redacted]",
    "list": [
      {
        "Authorization": "[redacted]"
      },
      {
        "access_token": "[redacted]"
      }
    ]
  }
})");
  // Text that does not parse comes back as it was given.
  EXPECT_EQ(redacted_json("not json {"), "not json {");
}

TEST(BodyReaders, ToolsAndShapes) {
  // The string holding a closing brace checks that the end of the tools value is found by JSON
  // rules and not by counting braces. The blanks inside the tools list must survive, because raw
  // is an exact slice of the body.
  const std::string body =
      R"({"model":"m","tools": [ {"type":"function","function":{"name":"read_file","parameters":{"x":"}"}}},)"
      R"({"type":"function","function":{"name":"grep"}} ],"messages":[{"role":"system","content":"s"},)"
      R"({"role":"user","content":"u"},{"role":"assistant","content":null,"tool_calls":[{},{}]},)"
      R"({"role":"tool","content":""},{"role":"user","content":[]}]})";
  const ToolsOfBody t = tools_of_body(body);
  EXPECT_EQ(t.raw, R"([ {"type":"function","function":{"name":"read_file","parameters":{"x":"}"}}},)"
                   R"({"type":"function","function":{"name":"grep"}} ])");
  EXPECT_EQ(t.names, (std::vector<std::string>{"read_file", "grep"}));
  // A null content and an empty string both count as absent, but an empty array counts as present.
  // The calls number is the length of tool_calls, so two empty objects give 2.
  EXPECT_EQ(message_shapes(body),
            "0:system(body=present,calls=0) 1:user(body=present,calls=0) 2:assistant(body=absent,calls=2) "
            "3:tool(body=absent,calls=0) 4:user(body=present,calls=0)");

  const ToolsOfBody odd = tools_of_body(R"({"tools":{"not":"a list"}})");
  // A tools value that is no list is still returned raw, but yields no names.
  EXPECT_EQ(odd.raw, R"({"not":"a list"})");
  EXPECT_TRUE(odd.names.empty());
  EXPECT_EQ(tools_of_body(R"({"model":"m"})").raw, "");
  EXPECT_EQ(tools_of_body("nope").raw, "");
  // A body that is not JSON is told apart from one that merely has no messages, which gives an
  // empty text.
  EXPECT_EQ(message_shapes("nope"), "unparseable");
  EXPECT_EQ(message_shapes(R"({"model":"m"})"), "");
}

httpclient::Request chat_request(const std::string& url, std::string body) {
  httpclient::Request req = httpclient::make_request(Context(), "POST", url, std::move(body));
  req.headers.emplace_back("Authorization", "Bearer sk-live-SECRET");
  return req;
}

TEST(RoundTrip, RequestLineAndDumpSwitch) {
  // A recognised word in the variable overrides the option both ways: yes dumps with the option
  // off, and off prevents the dump with it on. Case and blanks around the word are ignored, as in
  // the row with ON. An unset or empty variable leaves the decision to the option.
  const struct {
    const char* env;  // nullptr: unset
    bool log_requests;
    bool dumped;
  } cases[] = {
      {nullptr, false, false}, {nullptr, true, true}, {"yes", false, true}, {" ON ", false, true},
      {"1", false, true},      {"true", false, true}, {"off", true, false}, {"0", true, false},
      {"no", true, false},     {"", true, true},
  };
  FakeOpenAI fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    testing::ScopedEnv env;
    if (c.env) {
      env.set("TESSARUNE_LOG_LLM_REQUESTS", c.env);
    } else {
      env.unset("TESSARUNE_LOG_LLM_REQUESTS");
    }
    Logged l;
    fake.push(testing::chat_reply("ok"));
    const auto client = Wrap(std::nullopt, "acme", l.log, {WithRequestBodyDump(c.log_requests)});
    // The header, the query and the body each carry a different key, but all start with sk-, so
    // one search of the log further down covers the three places.
    auto resp = client.send(
        chat_request(fake.base_url() + "/chat/completions?api-key=sk-q",
                     R"({"model":"m","api_key":"sk-body","tools":[{"function":{"name":"t1"}}]})"));
    ASSERT_TRUE(resp);
    // The reply must still reach the caller unchanged through the logging layer.
    EXPECT_EQ(httpclient::read_all(*resp->body).value(), testing::chat_reply("ok").body);

    const auto req_lines = l.out->lines_with("[llm] request provider=");
    ASSERT_EQ(req_lines.size(), 1u) << l.out->text();
    EXPECT_NE(req_lines[0].find(fmt::format("[Info] [llm] request provider=acme method=POST "
                                            "url=\"{}/chat/completions?api-key=%5Bredacted%5D\" "
                                            "bytes=",
                                            fake.base_url())),
              std::string::npos)
        << req_lines[0];
    EXPECT_EQ(l.out->lines_with("[llm] request body: ").size(), c.dumped ? 1u : 0u);
    EXPECT_EQ(l.out->lines_with("[llm] request tools (raw): [{\"function\":{\"name\":\"t1\"}}]").size(),
              c.dumped ? 1u : 0u);
    if (c.dumped) {
      EXPECT_EQ(l.out->lines_with("names=[t1]").size(), 1u);
    }
    EXPECT_EQ(l.out->text().find("sk-"), std::string::npos) << l.out->text();  // no key, anywhere
    // The body reached the endpoint whole, dumped or not.
    EXPECT_EQ(fake.requests().back().json()["api_key"], "sk-body");
  }
}

TEST(RoundTrip, SizesOfBodies) {
  FakeOpenAI fake;
  testing::ScopedEnv env;
  env.set("TESSARUNE_LOG_LLM_REQUESTS", "on");
  Logged l;
  const auto client = Wrap(std::nullopt, "", l.log);
  fake.push(testing::chat_reply("a"));
  fake.push(testing::chat_reply("b"));
  // No method and no body are set, so the line says GET and the size is unknown. The second
  // request has a body that is present but empty, which counts as 0 bytes.
  httpclient::Request bare;
  bare.url = fake.url() + "/health";
  ASSERT_TRUE(client.send(std::move(bare)));
  ASSERT_TRUE(client.send(httpclient::make_request(Context(), "POST", fake.url() + "/v1/x", "")));
  const auto lines = l.out->lines_with("[llm] request provider=unknown");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("method=GET"), std::string::npos);
  EXPECT_NE(lines[0].find("bytes=unknown"), std::string::npos);
  EXPECT_NE(lines[1].find("bytes=0"), std::string::npos);
  // For the dump the two cases are alike: both are reported as an empty body.
  EXPECT_EQ(l.out->lines_with("[Debug] [llm] request body is empty provider=unknown").size(), 2u);
}

TEST(RoundTrip, RejectionsAreLoggedAndTheirBodyGivenBack) {
  FakeOpenAI fake;
  testing::ScopedEnv env;
  env.unset("TESSARUNE_LOG_LLM_REQUESTS");
  Logged l;
  const auto client = Wrap(std::nullopt, "acme", l.log);  // no dump: the copy of the body is read

  testing::FakeReply below = testing::chat_reply("fine");
  // The highest status that is not a rejection; the next request uses 400, the lowest that is.
  below.status = 399;
  fake.push(below);
  auto r399 = client.send(chat_request(fake.base_url() + "/chat/completions", "{}"));
  ASSERT_TRUE(r399);
  EXPECT_EQ(r399->status, 399);
  EXPECT_TRUE(l.out->lines_with("rejected").empty());

  std::string long_text;
  for (int i = 0; i < 100; ++i) long_text += "word\n\t  ";  // 1000 bytes, 100 words
  testing::FakeReply bad;
  bad.status = 400;
  bad.content_type = "text/plain";
  bad.body = long_text;
  fake.push(bad);
  // Two tools and three messages of different shape, so that the names and shapes fields of the
  // warning have something to list.
  const std::string sent =
      R"({"tools":[{"type":"function","function":{"name":"a"}},{"type":"function","function":{"name":"b"}}],)"
      R"("messages":[{"role":"system","content":"s"},{"role":"user","content":"u"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"1"},{"id":"2"}]}]})";
  auto r400 = client.send(chat_request(fake.base_url() + "/chat/completions", sent));
  ASSERT_TRUE(r400);
  EXPECT_EQ(r400->status, 400);
  EXPECT_EQ(httpclient::read_all(*r400->body).value(), long_text);  // the caller reads it all

  // The raw tools appear in the warning although the dump is off, since a rejection is logged with
  // its own details.
  const auto lines = l.out->lines_with("[Warn] [llm] rejected request tools (raw): [{\"type\"");
  ASSERT_EQ(lines.size(), 1u) << l.out->text();
  std::string detail;
  // Each run of blanks becomes one space before the text is cut: 80 words of 4 bytes with 79
  // spaces make 399 bytes, and the space after the last word makes 400, where the detail ends.
  for (int i = 0; i < 80; ++i) detail += i == 0 ? "word" : " word";  // 399 bytes, then a blank
  detail += " ";
  EXPECT_NE(lines[0].find(" provider=acme status=400 detail=\"" + detail +
                          "\" names=[a b] shapes=\"0:system("
                          "body=present,calls=0) "
                          "1:user(body=present,calls=0) "
                          "2:assistant(body=absent,calls=2)\""),
            std::string::npos)
      << lines[0];
}

TEST(RoundTrip, RejectionWithoutABodyAndTransportErrors) {
  FakeOpenAI fake;
  Logged l;
  const auto client = Wrap(std::nullopt, "acme", l.log);
  fake.push(testing::empty_reply(500));
  httpclient::Request bare;
  // The request has no body, so there are no tools to show and the shapes read unparseable. The
  // empty reply leaves the detail empty.
  bare.url = fake.url() + "/v1/models";
  auto resp = client.send(std::move(bare));
  ASSERT_TRUE(resp);
  const auto lines = l.out->lines_with("[llm] rejected request (no tools bytes available)");
  ASSERT_EQ(lines.size(), 1u) << l.out->text();
  EXPECT_NE(lines[0].find("status=500 detail=\"\" names=[] shapes=unparseable"), std::string::npos)
      << lines[0];

  // The port is taken from a server that is destroyed at the end of the block, so nothing should
  // be listening there and the connection fails.
  int port = 0;
  {
    FakeOpenAI gone;
    port = gone.port();
  }
  auto refused = client.send(chat_request(fmt::format("http://127.0.0.1:{}/v1/x", port), "{}"));
  // A connection that fails has no status to judge. The caller gets the error itself, and no
  // rejection is logged for it.
  ASSERT_FALSE(refused);
  EXPECT_EQ(l.out->lines_with("rejected").size(), 1u);  // still only the one above
}

}  // namespace
}  // namespace tessarune::httplog
