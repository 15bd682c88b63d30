/*
 * Runs SendEmailWith against a scripted SMTP server and compares what the client said, line by
 * line, with what it should have said. A script lists the server's steps for one connection, so a
 * peer with several scripts can serve several connections, and Transcripts returns the lines
 * received on each. The helpers build scripts from an opening, an optional authentication part and
 * a delivery, while Commands and WithDelivery put the transcript and the expectation into the same
 * form. Later tests cover failures, the single reconnection, deadlines, reply limits and errors
 * that arise before any conversation.
 */
#include "accounts/smtp_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "accounts/email.hpp"
#include "accounts/mime.hpp"
#include "support/scripted_smtp_peer.hpp"

namespace folio::accounts {
namespace {

using namespace std::chrono_literals;
using test_support::Answer;
using test_support::AnswerData;
using test_support::CloseOnRead;
using test_support::Greet;
using test_support::PeerScript;
using test_support::PeerStep;
using test_support::ScriptedSmtpPeer;
using test_support::StallOnRead;

// The PLAIN answer joins an empty authorization identity, the user name and the password with NUL
// bytes and encodes them in Base64. It has to change together with the credentials in ConfigFor.
constexpr char kPlainCredentials[] = "AHPhaCR3TV3pqTMnNmOrzfY9OVBn";  // \0tim\0tanstaaftanstaaf
constexpr char kMailFrom[] = "MAIL FROM:<noreply@example.com>";
constexpr char kRcptTo[] = "RCPT TO:<user@example.com>";

// Five seconds is a ceiling that keeps a hung conversation from blocking the run. Tests of the
// limits themselves lower single values of this set.
SmtpLimits FastLimits() {
  SmtpLimits limits;
  limits.connect_timeout = 5s;
  limits.step_timeout = 5s;
  return limits;
}

// The peer must exist first, because its port goes into the configuration. SSL is off, so the
// conversation begins in plain text.
EmailConfig ConfigFor(const ScriptedSmtpPeer& peer, std::string host = "127.0.0.1") {
  EmailConfig config;
  config.Enable = true;
  config.Username = "tim";
  config.Password = "tanstaaftanstaaf";
  config.Address = "noreply@example.com";
  config.Host = std::move(host);
  config.Port = peer.port();
  config.SSL = false;
  return config;
}

Result<void> Send(const EmailConfig& config, const SmtpLimits& limits = FastLimits(),
                  std::string target = "user@example.com", std::string body = "body\n") {
  // The fixed time makes the Date field predictable, and SendsTheMessageDotStuffed relies on the
  // same number. The body is sent as plain text, not HTML.
  return SendEmailWith(config, target, "Subject", body, false, limits, 1136239445);
}

PeerScript Concat(std::vector<PeerScript> parts) {
  PeerScript all;
  for (PeerScript& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The text for EHLO may hold several lines, and those after the first advertise the extensions
// that steer the rest of the conversation.
PeerScript Opening(std::string ehlo) { return {Greet("220 peer ready"), Answer(std::move(ehlo))}; }

// The steps of a mail that goes through, from MAIL FROM to QUIT.
PeerScript Delivery() {
  // One step for each command, in the order MAIL FROM, RCPT TO, DATA, the message itself and QUIT.
  // WithDelivery lists the client's side of the same exchange, so the two must stay in step.
  return {Answer("250 sender ok"), Answer("250 recipient ok"), Answer("354 go ahead"),
          AnswerData("250 queued"), Answer("221 bye")};
}

// The commands of a transcript, the message between DATA and "." left out.
std::vector<std::string> Commands(const std::vector<std::string>& transcript) {
  std::vector<std::string> commands;
  bool in_data = false;
  for (const std::string& line : transcript) {
    // Message lines are skipped until the single dot, which is kept and ends the skipping.
    // Dot-stuffing makes this work, as a body line made of one dot arrives as two.
    if (in_data && line != ".") continue;
    in_data = line == "DATA";
    commands.push_back(line);
  }
  return commands;
}

std::vector<std::string> WithDelivery(std::vector<std::string> head,
                                      std::string mail_from = kMailFrom) {
  head.insert(head.end(), {mail_from, kRcptTo, "DATA", ".", "QUIT"});
  return head;
}

TEST(SmtpClientTest, PicksTheAuthMechanismFromTheAdvertisedList) {
  struct Case {
    const char* name;
    std::string ehlo;
    PeerScript auth;
    // The order of preference is CRAM-MD5, then PLAIN, then LOGIN, whatever the order in the
    // server's list. For LOGIN the text of each prompt decides what is sent: in the row with
    // swapped prompts the two answers swap as well.
    std::vector<std::string> auth_lines;
  } cases[] = {
      {"LOGIN and PLAIN give PLAIN",
       "250-peer\n250 AUTH LOGIN PLAIN",
       {Answer("235 ok")},
       {std::string("AUTH PLAIN ") + kPlainCredentials}},
      {"LOGIN alone gives LOGIN",
       "250-peer\n250 AUTH LOGIN",
       {Answer("334 VXNlcm5hbWU6"), Answer("334 UGFzc3dvcmQ6"), Answer("235 ok")},
       {"AUTH LOGIN", "dGlt", "dGFuc3RhYWZ0YW5zdGFhZg=="}},
      {"LOGIN prompts in any order",
       "250-peer\n250 AUTH LOGIN",
       {Answer("334 UGFzc3dvcmQ6"), Answer("334 VXNlcm5hbWU6"), Answer("235 ok")},
       {"AUTH LOGIN", "dGFuc3RhYWZ0YW5zdGFhZg==", "dGlt"}},
      {"PLAIN and CRAM-MD5 give CRAM-MD5",
       "250-peer\n250 AUTH PLAIN CRAM-MD5",
       {Answer("334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"), Answer("235 ok")},
       {"AUTH CRAM-MD5", "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw"}},
      {"names in lower case",
       "250-peer\n250 auth login",
       {Answer("334 VXNlcm5hbWU6"), Answer("334 UGFzc3dvcmQ6"), Answer("235 ok")},
       {"AUTH LOGIN", "dGlt", "dGFuc3RhYWZ0YW5zdGFhZg=="}},
      {"only unknown mechanisms give PLAIN",
       "250-peer\n250 AUTH XOAUTH2",
       {Answer("235 ok")},
       {std::string("AUTH PLAIN ") + kPlainCredentials}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single script, so the peer is set up for one connection. The authentication steps stand
    // between the EHLO answer and the delivery, just where the client must use them.
    ScriptedSmtpPeer peer({Concat({Opening(c.ehlo), c.auth, Delivery()})});
    ASSERT_TRUE(peer.listening());
    Result<void> sent = Send(ConfigFor(peer));
    EXPECT_TRUE(sent) << sent.error().Text();
    std::vector<std::string> want = {"EHLO localhost"};
    want.insert(want.end(), c.auth_lines.begin(), c.auth_lines.end());
    const auto transcripts = peer.Transcripts();
    // Must hold before transcripts[0] is read, and it also shows that the client did not connect a
    // second time.
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_EQ(Commands(transcripts[0]), WithDelivery(want));
  }
}

// The answer is the user name, a space and 32 lower-case hex digits. The digits are the HMAC-MD5
// of the challenge, angle brackets included, with the password as the key.
TEST(SmtpClientTest, CramMd5AnswerIsTheKeyedDigest) {
  // RFC 2195, section 2.
  EXPECT_EQ(
      CramMd5Response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
      "tim b913a602c7eda7a495b4e6e7334d3890");
}

// Authentication needs both a user name and an advertised AUTH; if either is missing, the client
// goes straight to MAIL FROM. When EHLO is refused and HELO accepted, no extension is known, so
// the mail goes out unauthenticated although a user name is set.
TEST(SmtpClientTest, AuthenticatesOnlyWithAUsernameAndAnAdvertisedAuth) {
  struct Case {
    const char* name;
    std::string username;
    PeerScript opening;
    std::vector<std::string> head;
  } cases[] = {
      {"empty username", "", Opening("250-peer\n250 AUTH PLAIN LOGIN"), {"EHLO localhost"}},
      {"no AUTH advertised", "tim", Opening("250-peer\n250 SIZE 1000"), {"EHLO localhost"}},
      {"EHLO refused: HELO and no extensions",
       "tim",
       {Greet("220 peer"), Answer("502 no EHLO here"), Answer("250 hello")},
       {"EHLO localhost", "HELO localhost"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpPeer peer({Concat({c.opening, Delivery()})});
    EmailConfig config = ConfigFor(peer);
    config.Username = c.username;
    Result<void> sent = Send(config);
    EXPECT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(Commands(peer.Transcripts().at(0)), WithDelivery(c.head));
  }
}

// The flags come in a fixed order, BODY before SMTPUTF8. The last row advertises them the other
// way round to show that the server's order has no influence.
TEST(SmtpClientTest, MailFromCarriesTheAdvertisedBodyFlags) {
  struct Case {
    const char* name;
    std::string ehlo;
    std::string mail_from;
  } cases[] = {
      {"neither", "250-peer\n250 PIPELINING", kMailFrom},
      {"8BITMIME", "250-peer\n250 8BITMIME", std::string(kMailFrom) + " BODY=8BITMIME"},
      {"SMTPUTF8", "250-peer\n250 SMTPUTF8", std::string(kMailFrom) + " SMTPUTF8"},
      {"both", "250-peer\n250-SMTPUTF8\n250 8BITMIME",
       std::string(kMailFrom) + " BODY=8BITMIME SMTPUTF8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpPeer peer({Concat({Opening(c.ehlo), Delivery()})});
    Result<void> sent = Send(ConfigFor(peer));
    EXPECT_TRUE(sent) << sent.error().Text();
    EXPECT_EQ(Commands(peer.Transcripts().at(0)), WithDelivery({"EHLO localhost"}, c.mail_from));
  }
}

TEST(SmtpClientTest, SendsTheMessageDotStuffed) {
  ScriptedSmtpPeer peer({Concat({Opening("250 peer"), Delivery()})});
  Result<void> sent =
      Send(ConfigFor(peer), FastLimits(), "user@example.com", ".hidden\n..two\nend");
  ASSERT_TRUE(sent) << sent.error().Text();
  const std::vector<std::string> lines = peer.Transcripts().at(0);
  const auto data = std::find(lines.begin(), lines.end(), "DATA");
  // The first empty line after DATA separates the header from the body. If DATA itself were
  // missing, data would be the end of the list and so would blank, so the one assertion below
  // covers both cases.
  const auto blank = std::find(data, lines.end(), "");
  ASSERT_NE(blank, lines.end());
  // A line that begins with a dot gets one more: ".hidden" arrives as "..hidden" and "..two" as
  // "...two". The body does not end in a line break, yet "end" must stand on its own line, or the
  // closing dot would not be alone on its line.
  EXPECT_EQ(std::vector<std::string>(blank + 1, lines.end()),
            (std::vector<std::string>{"..hidden", "...two", "end", ".", "QUIT"}));
  EXPECT_EQ(
      std::vector<std::string>(data + 1, data + 3),
      (std::vector<std::string>{"Mime-Version: 1.0", "Date: " + FormatLocalMailDate(1136239445)}));
}

TEST(SmtpClientTest, FailuresStopTheConversation) {
  struct Case {
    const char* name;
    PeerScript script;
    std::string host;
    std::string address;
    std::string error;
    // Shows how far the client got. The refused clear-text rows end after EHLO, so no credentials
    // have left, and the empty sender is also found only after EHLO. None of the rows ends with
    // QUIT.
    std::vector<std::string> commands;
  } cases[] = {
      {"greeting refused",
       {Greet("554 go away")},
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: greeting refused: 554 go away",
       {}},
      {"HELO refused too",
       {Greet("220 peer"), Answer("502 no"), Answer("504 no either")},
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: HELO refused: 504 no either",
       {"EHLO localhost", "HELO localhost"}},
      {"authentication refused",
       Concat({Opening("250-peer\n250 AUTH PLAIN"), {Answer("535 5.7.8 bad credentials")}}),
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: authentication refused: 535 5.7.8 bad credentials",
       {"EHLO localhost", std::string("AUTH PLAIN ") + kPlainCredentials}},
      {"unknown LOGIN prompt",
       Concat({Opening("250-peer\n250 AUTH LOGIN"), {Answer("334 VXNlciBOYW1lAA==")}}),
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: AUTH LOGIN: unexpected prompt",
       {"EHLO localhost", "AUTH LOGIN"}},
      {"a third LOGIN prompt",
       Concat(
           {Opening("250-peer\n250 AUTH LOGIN"),
            {Answer("334 VXNlcm5hbWU6"), Answer("334 UGFzc3dvcmQ6"), Answer("334 UGFzc3dvcmQ6")}}),
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: AUTH LOGIN: unexpected prompt",
       {"EHLO localhost", "AUTH LOGIN", "dGlt", "dGFuc3RhYWZ0YW5zdGFhZg=="}},
      {"PLAIN in the clear to another host",
       Opening("250-peer\n250 AUTH PLAIN"),
       "127.0.0.2",
       "noreply@example.com",
       "发送邮件失败: PLAIN authentication refused on an unencrypted connection to 127.0.0.2",
       {"EHLO localhost"}},
      {"LOGIN in the clear to another host",
       Opening("250-peer\n250 AUTH LOGIN"),
       "127.0.0.2",
       "noreply@example.com",
       "发送邮件失败: LOGIN authentication refused on an unencrypted connection to 127.0.0.2",
       {"EHLO localhost"}},
      {"empty sender",
       Opening("250 peer"),
       "127.0.0.1",
       "",
       "发送邮件失败: sender: invalid address: empty address",
       {"EHLO localhost"}},
      {"STARTTLS refused",
       Concat({Opening("250-peer\n250 STARTTLS"), {Answer("454 TLS not available")}}),
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: STARTTLS refused: 454 TLS not available",
       {"EHLO localhost", "STARTTLS"}},
      {"sender refused",
       Concat({Opening("250 peer"), {Answer("550 not you")}}),
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: MAIL FROM refused: 550 not you",
       {"EHLO localhost", kMailFrom}},
      {"recipient refused",
       Concat({Opening("250 peer"), {Answer("250 ok"), Answer("550 5.1.1 no such user")}}),
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: RCPT TO refused: 550 5.1.1 no such user",
       {"EHLO localhost", kMailFrom, kRcptTo}},
      {"message refused",
       Concat({Opening("250 peer"),
               {Answer("250 ok"), Answer("250 ok"), Answer("354 go"), AnswerData("554 spam")}}),
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: message refused: 554 spam",
       {"EHLO localhost", kMailFrom, kRcptTo, "DATA", "."}},
      {"malformed reply",
       {Greet("hello there")},
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: malformed reply line",
       {}},
      {"mixed codes in one reply",
       {Greet("220-peer\n250 peer")},
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: malformed multi-line reply",
       {}},
      {"closed before the greeting",
       {{PeerStep::Read::kNothing, {}, PeerStep::Then::kClose}},
       "127.0.0.1",
       "noreply@example.com",
       "发送邮件失败: connection closed by the server",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpPeer peer({c.script}, c.host);
    ASSERT_TRUE(peer.listening());
    EmailConfig config = ConfigFor(peer, c.host);
    config.Address = c.address;
    Result<void> sent = Send(config);
    ASSERT_FALSE(sent);
    // The whole text is compared, with the server's own reply where there is one, so these
    // messages cannot change without changing the table.
    EXPECT_EQ(sent.error().Text(), c.error);
    const auto transcripts = peer.Transcripts();
    // None of these failures may lead to a second connection. An extra one would show up here as
    // another transcript.
    ASSERT_EQ(transcripts.size(), 1u);
    EXPECT_EQ(Commands(transcripts[0]), c.commands);
  }
}

// The host is the one for which PLAIN and LOGIN are refused in the clear. CRAM-MD5 may go ahead
// there, because it sends a digest keyed with the password and not the password itself.
TEST(SmtpClientTest, CramMd5NeedsNoEncryption) {
  ScriptedSmtpPeer peer(
      {Concat({Opening("250-peer\n250 AUTH CRAM-MD5"),
               {Answer("334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"),
                Answer("235 ok")},
               Delivery()})},
      "127.0.0.2");
  Result<void> sent = Send(ConfigFor(peer, "127.0.0.2"));
  EXPECT_TRUE(sent) << sent.error().Text();
}

TEST(SmtpClientTest, UnparsableRecipientFailsBeforeTheEnvelope) {
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"empty", ""},
      {"no at sign", "user"},
      {"command injection", "user@example.com>\r\nRCPT TO:<other@example.com"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpPeer peer({Opening("250-peer\n250 AUTH PLAIN")});
    EmailConfig config = ConfigFor(peer);
    // Without a user name the client skips the advertised AUTH, so a correct run leaves EHLO as
    // its only command.
    config.Username.clear();
    Result<void> sent = Send(config, FastLimits(), c.target);
    ASSERT_FALSE(sent);
    // An address holding a line break is turned down by the parser before it can become part of
    // RCPT TO, which would otherwise carry a second command to the server.
    EXPECT_TRUE(sent.error().Text().starts_with("发送邮件失败: recipient: invalid address: "))
        << sent.error().Text();
    EXPECT_EQ(Commands(peer.Transcripts().at(0)), std::vector<std::string>{"EHLO localhost"});
  }
}

TEST(SmtpClientTest, ReconnectsOnceWhenTheServerLeftAtMailFrom) {
  // The peer answers the greeting and EHLO, then reads MAIL FROM and closes without a reply. A 421
  // at the same point, as in the next script, has to be treated alike.
  const PeerScript dropped = Concat({Opening("250 peer"), {CloseOnRead()}});
  const PeerScript refused_421 = Concat({Opening("250 peer"), {Answer("421 closing")}});
  const PeerScript delivered = Concat({Opening("250 peer"), Delivery()});
  struct Case {
    const char* name;
    // One script for each connection, in order. The row "closed twice" has a third script that
    // would deliver the mail, so its failure after two connections proves that the client retries
    // only once.
    std::vector<PeerScript> scripts;
    bool ok;
    std::size_t connections;
  } cases[] = {
      {"closed, then delivered", {dropped, delivered}, true, 2},
      {"421, then delivered", {refused_421, delivered}, true, 2},
      {"closed twice", {dropped, dropped, delivered}, false, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpPeer peer(c.scripts);
    EmailConfig config = ConfigFor(peer);
    config.Username.clear();
    Result<void> sent = Send(config);
    EXPECT_EQ(sent.ok(), c.ok);
    const auto transcripts = peer.Transcripts();
    ASSERT_EQ(transcripts.size(), c.connections);
    EXPECT_EQ(Commands(transcripts[0]), (std::vector<std::string>{"EHLO localhost", kMailFrom}));
    if (c.ok) {
      // The second connection starts again from EHLO, as nothing from the first conversation
      // carries over.
      EXPECT_EQ(Commands(transcripts[1]), WithDelivery({"EHLO localhost"}));
    }
  }
}

TEST(SmtpClientTest, NoReconnectionForOtherFailures) {
  // MAIL FROM is accepted here and the connection closes at RCPT TO, one step too late for a
  // retry. The second script would deliver the mail, so the single transcript shows that it was
  // left unused.
  ScriptedSmtpPeer peer({Concat({Opening("250 peer"), {Answer("250 ok"), CloseOnRead()}}),
                         Concat({Opening("250 peer"), Delivery()})});
  EmailConfig config = ConfigFor(peer);
  config.Username.clear();
  Result<void> sent = Send(config);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(), "发送邮件失败: connection closed by the server");
  EXPECT_EQ(peer.Transcripts().size(), 1u);
}

TEST(SmtpClientTest, AStalledServerFailsTheSendAtTheStepDeadline) {
  struct Case {
    const char* name;
    // Each script falls silent at a different point: before the greeting, after EHLO, after the
    // message, or in the middle of a reply whose first line promises more.
    PeerScript script;
  } cases[] = {
      {"no greeting", {{PeerStep::Read::kNothing, {}, PeerStep::Then::kStall}}},
      {"no EHLO reply", {Greet("220 peer"), StallOnRead()}},
      {"no reply after the message",
       Concat({Opening("250 peer"),
               {Answer("250 ok"),
                Answer("250 ok"),
                Answer("354 go"),
                {PeerStep::Read::kData, {}, PeerStep::Then::kStall}}})},
      {"a multi-line reply that never ends",
       {Greet("220-peer ready but this line"), StallOnRead()}},
  };
  SmtpLimits limits = FastLimits();
  // Only the limit for a single step is shortened. The expected error text quotes the 200 ms, so
  // the two must change together.
  limits.step_timeout = 200ms;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpPeer peer({c.script});
    EmailConfig config = ConfigFor(peer);
    config.Username.clear();
    Result<void> sent = Send(config, limits);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), "发送邮件失败: read: server silent for 200 ms");
  }
}

TEST(SmtpClientTest, RepliesOverTheLimitsFail) {
  SmtpLimits limits = FastLimits();
  limits.max_reply_line = 100;
  limits.max_reply = 1000;
  std::string many_lines;
  // Each line has 54 characters, well under the line limit of 100, but 30 of them make 1620 and
  // exceed the limit of 1000 for the whole reply. The other row breaks the line limit instead,
  // with 204 characters in one line.
  for (int i = 0; i < 30; ++i) many_lines += "250-" + std::string(50, 'x') + "\n";
  many_lines += "250 end";
  struct Case {
    const char* name;
    std::string ehlo;
    std::string error;
  } cases[] = {
      {"long line", "250 " + std::string(200, 'x'),
       "发送邮件失败: reply line longer than 100 bytes"},
      {"many lines", many_lines, "发送邮件失败: reply longer than 1000 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpPeer peer({Opening(c.ehlo)});
    Result<void> sent = Send(ConfigFor(peer), limits);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Text(), c.error);
  }
}

TEST(SmtpClientTest, ConnectionFailures) {
  // A port that was free a moment ago: nothing listens there any more.
  std::uint16_t closed_port = 0;
  {
    // The peer serves only to obtain a port number. It is destroyed at the end of this block, so
    // that connecting to the port is refused afterwards.
    ScriptedSmtpPeer gone({});
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::string host;
    // Wider than a real port number, so that 70000 reaches the range check unchanged and is not
    // cut to 16 bits on the way.
    std::int64_t port;
    std::string error_prefix;
  } cases[] = {
      {"refused", "127.0.0.1", closed_port,
       "发送邮件失败: connect to 127.0.0.1:" + std::to_string(closed_port) + ": "},
      {"unknown host", "smtp.example.invalid", 587,
       "发送邮件失败: connect to smtp.example.invalid:587: "},
      {"port out of range", "127.0.0.1", 70000, "发送邮件失败: invalid port 70000"},
      {"port zero", "127.0.0.1", 0, "发送邮件失败: invalid port 0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EmailConfig config;
    config.Enable = true;
    config.Address = "noreply@example.com";
    // The configuration is filled in by hand, since no peer is running. Names under .invalid are
    // reserved and never resolve, so that row does not depend on any real host.
    config.Host = c.host;
    config.Port = c.port;
    config.SSL = false;
    Result<void> sent = Send(config);
    ASSERT_FALSE(sent);
    // Only the start is compared, because the reason after the address comes from the system and
    // may differ between platforms.
    EXPECT_TRUE(sent.error().Text().starts_with(c.error_prefix)) << sent.error().Text();
  }
}

TEST(SmtpClientTest, LocalHostNames) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},  {"127.0.0.1", true}, {"::1", true},
      {"127.0.0.2", false}, {"[::1]", false},    {"smtp.example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLocalHost(c.host), c.local);
  }
}

}  // namespace
}  // namespace folio::accounts
