// The SOCKS5 dialer against a scripted proxy (exact bytes and failure texts)
// and against the real microsocks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "reachability/fake_socks.h"
#include "reachability/socks5.h"
#include "socks_entry.h"

namespace tavro::reachability {
namespace {

using test::FakeSOCKS5;

// Taking numbers keeps zero bytes in the string and lets values above 127 be written without
// escapes.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// Reads n bytes from a dialed connection.
Error readAll(Conn& c, uint8_t* buf, size_t n) {
  // One Read may give fewer bytes than asked for, so the loop goes on until n have arrived. The
  // first error ends it, and an empty error means that the buffer is full.
  for (size_t got = 0; got < n;) {
    auto r = c.Read(base::Background(), buf + got, n - got);
    if (!r) return r.error();
    got += *r;
  }
  return {};
}

TEST(SOCKS5Dialer, RefusesBadNetworksAndAddressesBeforeDialing) {
  // The proxy address is closed: every case here fails before reaching it.
  Dialer d = SOCKS5Dialer("127.0.0.1:" + std::to_string(test::ClosedPort()));
  struct Case {
    const char* network;
    std::string address;
    std::string want;
  };
  // Ports must be numbers from 1 to 65535, so both neighbours of that range are refused. The tcp4
  // and tcp6 cases fail on the address, which shows that those networks are accepted.
  const Case cases[] = {
      {"udp", "example.com:443", "socks5: unsupported network \"udp\""},
      {"unix", "example.com:443", "socks5: unsupported network \"unix\""},
      {"tcp", "example.com:0", "socks5: invalid port \"0\""},
      {"tcp", "example.com:65536", "socks5: invalid port \"65536\""},
      {"tcp", "example.com:x", "socks5: invalid port \"x\""},
      {"tcp", "example.com:", "socks5: invalid port \"\""},
      {"tcp4", "example.com", "address example.com: missing port in address"},
      {"tcp6", "a:b:443", "address a:b:443: too many colons in address"},
      {"tcp", std::string(256, 'a') + ":443", ""},  // too long, but only found after the greeting
  };
  for (const auto& c : cases) {
    auto r = d(base::Background(), c.network, c.address);
    ASSERT_FALSE(r) << c.address;
    // An empty text means that only the failure is checked. The long name meets the closed proxy
    // before its length is looked at.
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want) << c.address;
    }
  }
  // A closed proxy fails the dial with the connect error.
  auto r = d(base::Background(), "tcp", "example.com:443");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("connect: connection refused"), std::string::npos) << r.error().Text();
}

TEST(SOCKS5Dialer, SendsTheAddressInTheRightForm) {
  struct Case {
    std::string address;
    std::string want;  // the CONNECT request
  };
  const std::string name255(255, 'h');
  // The fourth byte gives the address form: 1 for IPv4, 3 for a name with a length byte, 4 for
  // IPv6. An IPv4 address mapped into IPv6 is sent as plain IPv4. The port follows with its high
  // byte first, so 8443 becomes 0x20, 0xfb. A name of 255 bytes is the longest that its length
  // byte can describe.
  const Case cases[] = {
      {"10.1.2.3:443", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x01, 0xbb})},
      {"[::ffff:10.1.2.3]:80", bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
      {"[2001:db8::1]:65535",
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff})},
      {"example.com:1", bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({0, 1})},
      {name255 + ":8443", bytes({5, 1, 0, 3, 255}) + name255 + bytes({0x20, 0xfb})},
  };
  for (const auto& c : cases) {
    FakeSOCKS5 proxy({});
    auto conn = SOCKS5Dialer(proxy.address())(base::Background(), "tcp", c.address);
    ASSERT_TRUE(conn) << c.address << ": " << conn.error().Text();
    // Request() waits until the proxy has stored the whole request, so this does not race with the
    // proxy's thread.
    EXPECT_EQ(proxy.Request(), c.want) << c.address;
  }
}

TEST(SOCKS5Dialer, ProxyRepliesGiveTheFixedTexts) {
  struct Case {
    const char* name;
    FakeSOCKS5::Script script;
    std::string address;
    std::string want;  // empty: success
  };
  // Only the CONNECT reply is replaced, so these cases get through the greeting and fail, or
  // succeed, in the second step.
  auto reply = [](std::string r) {
    FakeSOCKS5::Script s;
    s.connect_reply = std::move(r);
    return s;
  };
  FakeSOCKS5::Script rejected;
  rejected.method_reply = bytes({5, 0xff});
  FakeSOCKS5::Script wrongVersion;
  wrongVersion.method_reply = bytes({4, 0});
  FakeSOCKS5::Script closes;
  closes.method_reply = bytes({5});
  // The context has no deadline, so without this close the dialer would wait forever for the
  // second byte.
  closes.close_after = true;
  // Type 4 promises 16 address bytes and 2 for the port, but 3 come before the close. The success
  // code is not enough: the reply must be complete.
  FakeSOCKS5::Script cut = reply(bytes({5, 0, 0, 4, 1, 2, 3}));
  cut.close_after = true;
  // Code 200 has to be read as an unsigned byte, or the text would show a negative number. The
  // name of 256 bytes is refused after a good greeting, before any request is sent.
  const Case cases[] = {
      {"no-auth refused", rejected, "example.com:443", "socks5: proxy rejected no-auth method"},
      {"greeting of another version", wrongVersion, "example.com:443", "socks5: proxy rejected no-auth method"},
      {"greeting cut short", closes, "example.com:443", "EOF"},
      {"host name of 256 bytes", {}, std::string(256, 'a') + ":443", "socks5: hostname too long"},
      {"connection refused by the target", reply(bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})), "example.com:443",
       "socks5: connect failed (code 5)"},
      {"general failure", reply(bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})), "example.com:443",
       "socks5: connect failed (code 1)"},
      {"unassigned code", reply(bytes({5, 200, 0, 1, 0, 0, 0, 0, 0, 0})), "example.com:443",
       "socks5: connect failed (code 200)"},
      {"bad reply version", reply(bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})), "example.com:443",
       "socks5: bad reply version"},
      {"address type 2", reply(bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0})), "example.com:443",
       "socks5: bad address type in reply"},
      {"bound address cut short", cut, "example.com:443", "EOF"},
      {"IPv6 bound address", reply(bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})),
       "example.com:443", ""},
  };
  for (const auto& c : cases) {
    FakeSOCKS5 proxy(c.script);
    auto conn = SOCKS5Dialer(proxy.address())(base::Background(), "tcp", c.address);
    if (c.want.empty()) {
      EXPECT_TRUE(conn) << c.name << ": " << conn.error().Text();
    } else {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_EQ(conn.error().Text(), c.want) << c.name;
    }
  }
  // The code is part of the text only. Callers can match every refused connect with the one base
  // error.
  EXPECT_TRUE(base::Is(SOCKS5ConnectFailed(5), ErrSOCKS5ConnectFailed));
}

TEST(SOCKS5Dialer, ReadsExactlyTheBoundNameAndHandsOverTheRest) {
  FakeSOCKS5::Script s;
  // The reply is 14 bytes long: 4 of header, 1 for the length, 7 for the name and 2 for the port.
  s.connect_reply = bytes({5, 0, 0, 3, 7}) + "bound.x" + bytes({0x1f, 0x90});
  // The proxy sends these bytes in the same call as the reply, so a dialer that read ahead would
  // swallow them and the caller would lose the start of the target's data.
  s.after = "HELLO";
  FakeSOCKS5 proxy(s);
  auto conn = SOCKS5Dialer(proxy.address())(base::Background(), "tcp", "example.com:443");
  ASSERT_TRUE(conn) << conn.error().Text();
  uint8_t buf[5];
  ASSERT_FALSE(readAll(*conn, buf, 5));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "HELLO");
}

TEST(SOCKS5Dialer, ASilentProxyEndsWithTheCallersDeadlineOrCancel) {
  FakeSOCKS5::Script s;
  s.answer_greeting = false;
  FakeSOCKS5 proxy(s);
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(200));
    auto conn = SOCKS5Dialer(proxy.address())(ctx, "tcp", "example.com:443");
    // The dial has already returned, so this only releases the timer and cannot change the error.
    cancel();
    ASSERT_FALSE(conn);
    // The socket's timeout and the context's end fall at about the same moment, and either may be
    // noticed first.
    EXPECT_TRUE(conn.error().Text() == "read: i/o timeout" || base::Is(conn.error(), base::ErrDeadlineExceeded))
        << conn.error().Text();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // The dial blocks this thread, so the cancel has to come from another one. It is joined at the
    // end of the block, before the cancel function it refers to goes away.
    std::jthread canceller([&] {
      proxy.AwaitGreeting();
      cancel();
    });
    auto conn = SOCKS5Dialer(proxy.address())(ctx, "tcp", "example.com:443");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled)) << conn.error().Text();
  }
}

// A memory stream: the proxy's bytes in, the client's bytes out.
class MemStream : public Stream {
 public:
  explicit MemStream(std::string in) : in_(std::move(in)) {}
  Error Write(std::string_view d) override {
    out.append(d);
    return {};
  }
  base::Result<size_t> Read(uint8_t* buf, size_t n) override {
    // Running out of bytes is an error, not a read of zero, so a handshake that wants more than
    // the script holds fails instead of looping.
    if (pos_ >= in_.size()) return base::Fail(base::Error::New("EOF"));
    size_t k = std::min<size_t>({n, in_.size() - pos_, 1});  // one byte at a time
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  size_t consumed() const { return pos_; }
  std::string out;

 private:
  std::string in_;
  size_t pos_ = 0;
};

TEST(SOCKS5Handshake, ShortReadsAreJoinedAndNothingBeyondTheReplyIsRead) {
  // The proxy's side takes 2 bytes for the method, 4 for the header, 1 for the length, 2 for the
  // name and 2 for the port, which makes the 11 below. TAIL must stay unread.
  MemStream s(bytes({5, 0, 5, 0, 0, 3, 2, 'a', 'b', 0, 1}) + "TAIL");
  EXPECT_FALSE(SOCKS5Handshake(s, "x.y", 443));
  EXPECT_EQ(s.consumed(), 11u);
  // The greeting is the first 3 bytes and the request the other 10, ending in port 443 as 1, 0xbb.
  EXPECT_EQ(s.out, bytes({5, 1, 0, 5, 1, 0, 3, 3, 'x', '.', 'y', 1, 0xbb}));
}

TEST(SOCKS5Dialer, ReachesATargetThroughMicrosocks) {
  // A target that answers one line, and a closed port.
  int targetPort = 0;
  // The socket listens before the thread starts, so a connection made early waits in the queue.
  const int lfd = test::BindLoopback(&targetPort, true);
  std::jthread target([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    // The shutdown at the end of the test makes a waiting accept fail, so the thread can end and
    // be joined even if no client came.
    if (c < 0) return;
    ::send(c, "hi\n", 3, MSG_NOSIGNAL);
    ::close(c);
  });

  standin::SocksEntry socks("/usr/bin/microsocks", test::FreePort());
  ASSERT_FALSE(socks.Start());
  Dialer d = SOCKS5Dialer("127.0.0.1:" + std::to_string(socks.port()));
  // The dialer still tells which proxy it uses, so code that holds it can read the address back.
  EXPECT_EQ(d.SOCKS5Proxy(), "127.0.0.1:" + std::to_string(socks.port()));

  auto conn = d(base::Background(), "tcp", "127.0.0.1:" + std::to_string(targetPort));
  ASSERT_TRUE(conn) << conn.error().Text();
  uint8_t buf[3];
  ASSERT_FALSE(readAll(*conn, buf, 3));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "hi\n");
  // The dial to the proxy works here and the proxy's own connect fails, so the error carries its
  // reply code and not a connect error.
  auto refused = d(base::Background(), "tcp", "127.0.0.1:" + std::to_string(test::ClosedPort()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "socks5: connect failed (code 5)");
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
}

}  // namespace
}  // namespace tavro::reachability
