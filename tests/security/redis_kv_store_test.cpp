/*
 * Runs the Redis store against real server processes and checks both what callers get back and
 * what is left in Redis. A store is created without contacting the server; connecting, the TLS
 * handshake, sign-in and database choice happen at the first call, so their failures come back as
 * that call's error. Idle connections are kept and reused, and OpenConnections shows whether a
 * broken one was dropped. The fixtures start a server of their own for each test, so keys and lost
 * connections do not carry over.
 */
#include "security/redis_kv_store.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/redis_server_process.hpp"
#include "support/test_pki.hpp"

namespace folio::security {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::RedisServerOptions;
using test_support::RedisServerProcess;

RedisEndpoint Loopback(std::uint16_t port) {
  RedisEndpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = port;
  return endpoint;
}

// On failure this records a test failure and returns null, so callers check the pointer before
// use. Wrong passwords or a silent server do not show here, only at the store's first call.
std::unique_ptr<RedisKVStore> MakeStore(RedisStoreOptions options) {
  auto store = RedisKVStore::Create(std::move(options));
  EXPECT_TRUE(store.ok()) << store.error().Text();
  return store ? std::move(*store) : nullptr;
}

// A connection beside the store's, to look at what the store left in Redis.
class RawClient {
 public:
  explicit RawClient(RedisEndpoint endpoint) {
    auto connection = RedisConnection::Open(endpoint, nullptr, {});
    EXPECT_TRUE(connection.ok()) << connection.error().Text();
    if (connection) connection_ = std::move(*connection);
  }
  // A command without a reply fails the test and gives an empty reply, so that the caller can
  // carry on to its own checks.
  RedisReply Run(const RedisCommand& command) {
    auto reply = connection_->Command(command);
    EXPECT_TRUE(reply.ok()) << reply.error().Text();
    return reply ? *reply : RedisReply{};
  }
  // Redis answers -1 for a key without an expiry and -2 for a key that does not exist, so -1 also
  // proves that the key is there.
  std::int64_t Ttl(const std::string& key) { return Run({"TTL", key}).integer; }

 private:
  std::unique_ptr<RedisConnection> connection_;
};

class RedisKVStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto redis = RedisServerProcess::Start({});
    ASSERT_TRUE(redis.ok()) << redis.error().Text();
    redis_ = std::move(*redis);
    RedisStoreOptions options;
    options.endpoint = Loopback(redis_->port());
    store_ = MakeStore(options);
    ASSERT_NE(store_, nullptr);
    raw_ = std::make_unique<RawClient>(options.endpoint);
  }

  // Members are destroyed in reverse order, so both clients close their connections before the
  // server process goes away.
  std::unique_ptr<RedisServerProcess> redis_;
  std::unique_ptr<RedisKVStore> store_;
  std::unique_ptr<RawClient> raw_;
};

TEST_F(RedisKVStoreTest, StoresReplacesAndRemovesEntries) {
  // The length is given because a plain literal would end at the NUL: 4 + 2 + 4 + 1 + 3 = 14
  // bytes. Values have to pass through unchanged, line breaks included.
  const std::string binary("line\r\nwith\0nul", 14);
  ASSERT_TRUE(store_->Set("email_verification_code:a b@example.com", binary, seconds(600)).ok());
  EXPECT_EQ(store_->Get("email_verification_code:a b@example.com").value(), binary);
  // Keys are case-sensitive. An absent key is a successful call with an empty optional, not an
  // error.
  EXPECT_EQ(store_->Get("email_verification_code:A b@example.com").value(), std::nullopt);

  ASSERT_TRUE(store_->Set("k", "first", seconds(600)).ok());
  ASSERT_TRUE(store_->Set("k", "second", seconds(600)).ok());
  EXPECT_EQ(store_->Get("k").value(), "second");
  ASSERT_TRUE(store_->Delete("k").ok());
  EXPECT_EQ(store_->Get("k").value(), std::nullopt);
  ASSERT_TRUE(store_->Delete("never-set").ok());

  ASSERT_TRUE(store_->Set("x", "1", seconds(0)).ok());
  ASSERT_TRUE(store_->Clear().ok());
  EXPECT_EQ(store_->Get("x").value(), std::nullopt);
  EXPECT_EQ(store_->Get("email_verification_code:a b@example.com").value(), std::nullopt);
  EXPECT_TRUE(store_->Ping().ok());
}

TEST_F(RedisKVStoreTest, LifetimesBecomeRedisExpiry) {
  struct Case {
    const char* name;
    std::vector<seconds> ttls;  // successive Sets of one key
    // A range, because a second may pass between the Set and the TTL query; -1 needs no slack.
    std::int64_t min_ttl, max_ttl;
  };
  const Case cases[] = {
      {"ten minutes", {seconds(600)}, 599, 600},
      {"zero never expires", {seconds(0)}, -1, -1},
      {"negative never expires", {seconds(-5)}, -1, -1},
      {"a replacement takes its own lifetime", {seconds(600), seconds(0)}, -1, -1},
      {"and back", {seconds(0), seconds(300)}, 299, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("ttl:") + c.name;
    // Only the last Set decides: 600 followed by 0 has to end at -1, so a replacement must also
    // remove an expiry that is already there.
    for (seconds ttl : c.ttls) ASSERT_TRUE(store_->Set(key, "v", ttl).ok());
    const std::int64_t ttl = raw_->Ttl(key);
    EXPECT_GE(ttl, c.min_ttl);
    EXPECT_LE(ttl, c.max_ttl);
  }
}

TEST_F(RedisKVStoreTest, CountersStartWithTheirLifetimeAndKeepIt) {
  EXPECT_EQ(store_->Increment("checks", seconds(600)).value(), 1);
  EXPECT_GE(raw_->Ttl("checks"), 599);
  // Shortens the expiry by hand. If the next Increment applied its 600 seconds again, the TTL
  // would rise above 100 and the check below would fail.
  raw_->Run({"EXPIRE", "checks", "100"});
  EXPECT_EQ(store_->Increment("checks", seconds(600)).value(), 2);
  EXPECT_LE(raw_->Ttl("checks"), 100);
  EXPECT_EQ(store_->Get("checks").value(), "2");

  EXPECT_EQ(store_->Increment("forever", seconds(0)).value(), 1);
  EXPECT_EQ(raw_->Ttl("forever"), -1);
  // The lifetime passed to Increment counts only when the call creates the key. This one exists
  // without an expiry, so it goes from 41 to 42 and still has none.
  ASSERT_TRUE(store_->Set("plain", "41", seconds(0)).ok());
  EXPECT_EQ(store_->Increment("plain", seconds(600)).value(), 42);
  EXPECT_EQ(raw_->Ttl("plain"), -1);

  struct Case {
    const char* name;
    const char* value;
    seconds ttl;
  };
  // The first two differ in lifetime, so a refusal is checked both with and without an expiry to
  // apply. The third holds the largest signed 64-bit value, which has no successor.
  const Case refused[] = {
      {"not a number", "abc", seconds(600)},
      {"not a number, no lifetime", "abc", seconds(0)},
      {"would overflow", "9223372036854775807", seconds(600)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->Set("bad", c.value, seconds(0)).ok());
    auto counted = store_->Increment("bad", c.ttl);
    ASSERT_FALSE(counted.ok());
    // A refused increment must leave the stored text as it was.
    EXPECT_EQ(store_->Get("bad").value(), c.value);
  }
}

TEST_F(RedisKVStoreTest, AValueOfAnotherTypeIsAnError) {
  // The store writes plain strings, so the list has to come from the raw client. Redis refuses a
  // GET on it with an error reply, which is a complete reply and leaves the connection usable.
  raw_->Run({"LPUSH", "list", "a"});
  auto got = store_->Get("list");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("WRONGTYPE"), std::string::npos) << got.error().Text();
  EXPECT_EQ(store_->Get("other").value(), std::nullopt);  // the connection is still fine
}

TEST_F(RedisKVStoreTest, AnOversizedReplyBreaksOnlyItsConnection) {
  // One byte over the limit. The limit applies to replies, so the Set that sends the same bytes
  // still succeeds.
  const std::string big(RedisConnection::kMaxReplyBytes + 1, 'x');
  ASSERT_TRUE(store_->Set("big", big, seconds(60)).ok());
  auto got = store_->Get("big");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("larger than the limit"), std::string::npos);
  // The unread rest of the big reply would be taken for the answer to the next command, so that
  // connection has to be dropped. This call opens another, which is why the count below is 1 and
  // not 2.
  ASSERT_TRUE(store_->Set("small", "v", seconds(60)).ok());
  EXPECT_EQ(store_->Get("small").value(), "v");
  EXPECT_EQ(store_->OpenConnections(), 1u);
}

TEST_F(RedisKVStoreTest, ConnectionsClosedByTheServerAreReplaced) {
  ASSERT_TRUE(store_->Set("k", "v", seconds(600)).ok());
  raw_ = nullptr;  // CLIENT KILL would drop it as well
  RawClient killer(Loopback(redis_->port()));
  // SKIPME yes spares the connection that sends the command, so the killer still gets its reply
  // while the store's idle connection is closed.
  killer.Run({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  // The store has to notice the closed connection and open a new one within this call; the caller
  // sees no error.
  EXPECT_EQ(store_->Get("k").value(), "v");
  EXPECT_EQ(store_->OpenConnections(), 1u);
}

TEST_F(RedisKVStoreTest, ADeadServerFailsCallsQuicklyUntilItIsBack) {
  ASSERT_TRUE(store_->Set("k", "v", seconds(600)).ok());
  raw_ = nullptr;
  redis_->Stop();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto got = store_->Get("k");
    ASSERT_FALSE(got.ok());
    // The error names host and port, so a failure can be traced to the endpoint it concerns.
    EXPECT_NE(got.error().Text().find("127.0.0.1:" + std::to_string(redis_->port())),
              std::string::npos)
        << got.error().Text();
    EXPECT_FALSE(store_->Ping().ok());
  }
  // Six calls, three Get and three Ping, share these 2 seconds. A port without a listener refuses
  // at once, so no call should wait for a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(2));
  EXPECT_EQ(store_->OpenConnections(), 0u);

  // The store keeps the endpoint it was created with, so it recovers only because the server
  // returns on the same port.
  ASSERT_TRUE(redis_->Restart().ok());
  EXPECT_TRUE(store_->Ping().ok());
  EXPECT_EQ(store_->Get("k").value(), std::nullopt);  // a restart of Redis forgets everything
  ASSERT_TRUE(store_->Set("k", "again", seconds(600)).ok());
  EXPECT_EQ(store_->Get("k").value(), "again");
}

// Accepts connections (the kernel does, through the backlog) and never answers.
class SilentServer {
 public:
  // sin_port stays 0, so the kernel picks a free port and getsockname reads it back into addr.
  // Connecting succeeds although accept is not called, so a client gets as far as waiting for an
  // answer.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(RedisKVStoreTimeoutTest, ASilentServerFailsTheCallAtTheTimeout) {
  SilentServer silent;
  struct Case {
    const char* name;
    bool tls;
    std::string password;
  };
  // Each case stalls at a different stage: waiting for the reply to GET, for the reply to AUTH
  // while connecting, or for the server's part of the TLS handshake.
  const Case cases[] = {
      {"command", false, ""},
      {"AUTH at connect", false, "pw"},
      {"TLS handshake", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisStoreOptions options;
    options.endpoint = Loopback(silent.port());
    options.endpoint.tls = c.tls;
    options.endpoint.password = c.password;
    options.timeouts = {milliseconds(200), milliseconds(200)};
    auto store = MakeStore(options);
    ASSERT_NE(store, nullptr);
    const auto started = std::chrono::steady_clock::now();
    auto got = store->Get("k");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text().find("timed out"), std::string::npos) << got.error().Text();
    // The lower bound shows that the call did wait instead of failing at once, with 50 ms of slack
    // below the 200 ms timeout. The upper bound leaves no room for a long row of retries.
    EXPECT_GE(took, milliseconds(150));
    EXPECT_LT(took, seconds(2));
    // A connection that timed out cannot be reused, since a late reply would be read as the answer
    // to the next command.
    EXPECT_EQ(store->OpenConnections(), 0u);
  }
}

TEST(RedisKVStoreAuthTest, SignsInAndSelectsTheDatabase) {
  // The config line is a Redis ACL rule: alice is enabled, > sets her password, and the rest
  // allows all keys, channels and commands. The separate password field belongs to the default
  // user, which signs in without a username.
  auto redis = RedisServerProcess::Start(
      {.password = "default-secret", .config = {"user alice on >alice-secret ~* &* +@all"}});
  ASSERT_TRUE(redis.ok()) << redis.error().Text();
  const std::uint16_t port = (*redis)->port();
  struct Case {
    const char* name;
    std::string username, password;
    std::int64_t db;
    const char* error;  // empty: works
  };
  // An unknown user and a wrong password give the same WRONGPASS answer. With no password no AUTH
  // is refused; the first real command fails with NOAUTH instead.
  const Case cases[] = {
      {"default user", "", "default-secret", 0, ""},
      {"named user and database", "alice", "alice-secret", 3, ""},
      {"wrong password", "", "not-the-secret", 0, "AUTH refused: WRONGPASS"},
      {"wrong user", "bob", "alice-secret", 0, "AUTH refused: WRONGPASS"},
      {"no password", "", "", 0, "NOAUTH"},
      {"database out of range", "alice", "alice-secret", 99, "SELECT refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisStoreOptions options;
    options.endpoint = Loopback(port);
    options.endpoint.username = c.username;
    options.endpoint.password = c.password;
    options.endpoint.db = c.db;
    auto store = MakeStore(options);
    ASSERT_NE(store, nullptr);
    auto set = store->Set(std::string("auth:") + c.name, "v", seconds(60));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(set.ok()) << set.error().Text();
      continue;
    }
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.error().Text().find(c.error), std::string::npos) << set.error().Text();
    // Searching for an empty string succeeds at position 0, so the case without a password has to
    // skip this check. For the others, the error text must not contain the password.
    if (!c.password.empty()) {
      EXPECT_EQ(set.error().Text().find(c.password), std::string::npos) << set.error().Text();
    }
  }

  // The named user's entry went to database 3 only.
  RedisEndpoint admin = Loopback(port);
  admin.password = "default-secret";
  RawClient db0(admin);
  EXPECT_EQ(db0.Run({"EXISTS", "auth:named user and database"}).integer, 0);
  EXPECT_EQ(db0.Run({"EXISTS", "auth:default user"}).integer, 1);
  // db0 was opened from a copy of the endpoint, so changing admin here affects only the next
  // client.
  admin.db = 3;
  RawClient db3(admin);
  EXPECT_EQ(db3.Run({"EXISTS", "auth:named user and database"}).integer, 1);
}

class RedisKVStoreTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/folio-redis-tls.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto pki = test_support::WriteTestPki(dir_, "redis");
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_ = *pki;
    // A second authority in the same directory. Only its CA file is used, as one that did not sign
    // the server's certificate.
    auto other = test_support::WriteTestPki(dir_, "other");
    ASSERT_TRUE(other.ok()) << other.error().Text();
    other_ca_ = other->ca_file;
    auto redis = RedisServerProcess::Start({.password = "tls-secret",
                                            .tls_cert_file = pki_.cert_file,
                                            .tls_key_file = pki_.key_file,
                                            .bind = "127.0.0.1 127.0.0.2"});
    ASSERT_TRUE(redis.ok()) << redis.error().Text();
    redis_ = std::move(*redis);
  }
  // The files have to stay until the test is over, because a server restarted during a test loads
  // its certificate and key again.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  test_support::TestPki pki_;
  std::string other_ca_;
  std::unique_ptr<RedisServerProcess> redis_;
};

TEST_F(RedisKVStoreTlsTest, VerifiesTheServerCertificateAndName) {
  struct Case {
    const char* name;
    std::string host;
    bool tls;
    std::string ca_file;
    const char* error;  // empty: works
  };
  // The two certificate failures test separate rules: the chain must end at the given CA, and the
  // host asked for must be listed in the certificate. The plain text case expects just the start
  // of the message, which holds however the connection breaks.
  const Case cases[] = {
      {"address in the certificate", "127.0.0.1", true, pki_.ca_file, ""},
      {"name in the certificate", "localhost", true, pki_.ca_file, ""},
      {"signed by another authority", "127.0.0.1", true, other_ca_, "certificate not accepted"},
      {"address not in the certificate", "127.0.0.2", true, pki_.ca_file,
       "certificate not accepted"},
      {"plain text to the TLS port", "127.0.0.1", false, "", "redis 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisStoreOptions options;
    options.endpoint = Loopback(redis_->port());
    options.endpoint.host = c.host;
    options.endpoint.tls = c.tls;
    options.endpoint.password = "tls-secret";
    options.ca_file = c.ca_file;
    options.timeouts = {milliseconds(1000), milliseconds(1000)};
    auto store = MakeStore(options);
    ASSERT_NE(store, nullptr);
    auto set = store->Set("k", c.name, seconds(60));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(set.ok()) << set.error().Text();
      EXPECT_EQ(store->Get("k").value(), c.name);
      EXPECT_EQ(store->Increment("n", seconds(60)).value(), 1);
      EXPECT_TRUE(store->Ping().ok());
      // The working cases share one server, so without this Delete the next one would count "n" to
      // 2 instead of 1.
      ASSERT_TRUE(store->Delete("n").ok());
      continue;
    }
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.error().Text().find(c.error), std::string::npos) << set.error().Text();
    // Failed calls must not repeat the password in their error text.
    EXPECT_EQ(set.error().Text().find("tls-secret"), std::string::npos);
  }
}

TEST_F(RedisKVStoreTlsTest, IdleTlsConnectionsAreReusedAndReplaced) {
  RedisStoreOptions options;
  options.endpoint = Loopback(redis_->port());
  options.endpoint.tls = true;
  options.endpoint.password = "tls-secret";
  options.ca_file = pki_.ca_file;
  auto store = MakeStore(options);
  ASSERT_NE(store, nullptr);
  // Session tickets that arrive after the handshake must not make the idle connection look dead.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->Ping().ok());
  // Five pings over one connection: had the store taken the idle connection for dead, it would
  // have opened further ones.
  EXPECT_EQ(store->OpenConnections(), 1u);
  ASSERT_TRUE(redis_->Restart().ok());
  // The restart closed the idle connection, so this call has to discard it and make a new TLS
  // handshake and sign-in. The count stays at 1 because the dead connection is no longer included.
  EXPECT_TRUE(store->Ping().ok());
  EXPECT_EQ(store->OpenConnections(), 1u);
}

}  // namespace
}  // namespace folio::security
