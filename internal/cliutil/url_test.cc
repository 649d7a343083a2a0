/*
 * Table tests of the URL reader, the resolver, the loopback check, query unescaping and query
 * splitting; each case feeds text in and compares every part or the formatted result, printing the
 * case text on failure.
 */
#include "internal/cliutil/url.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvrin::cliutil {
namespace {

TEST(ParseURL, Parts) {
  struct Case {
    const char* url;
    const char *scheme, *userinfo, *host, *hostname, *port, *path, *query, *fragment;
  };
  // Cases cover an upper-case scheme lowered, a bracketed IPv6 host with a port, a zone kept
  // escaped as "%25lo", an empty authority, a query right after the host, and a URL with no
  // authority.
  for (const Case& c : {
           Case{"HTTPS://u:p@Ex.Example:8443/a/%2F?x=1&y#f", "https", "u:p", "Ex.Example:8443", "Ex.Example",
                "8443", "/a/%2F", "x=1&y", "f"},
           Case{"http://[::1]:3000/cb?uid=1", "http", "", "[::1]:3000", "::1", "3000", "/cb", "uid=1", ""},
           Case{"http://[fe80::1%25lo]/", "http", "", "[fe80::1%25lo]", "fe80::1%25lo", "", "/", "", ""},
           Case{"https://", "https", "", "", "", "", "", "", ""},
           Case{"https://x.example?q", "https", "", "x.example", "x.example", "", "", "q", ""},
           Case{"mailto:a@b", "mailto", "", "", "", "", "a@b", "", ""},
       }) {
    URLParts u;
    ASSERT_TRUE(ParseURL(c.url, &u)) << c.url;
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.userinfo, c.userinfo) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.hostname, c.hostname) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    EXPECT_EQ(u.query, c.query) << c.url;
    EXPECT_EQ(u.fragment, c.fragment) << c.url;
  }
}

// What a URL cannot hold is refused by both readers; what only a reference
// may be is refused as an absolute URL.
TEST(ParseURL, Refusals) {
  struct Case {
    const char* text;
    bool reference;  // read as a relative reference
  };
  for (const Case& c : {
           Case{"", true}, Case{"/cb?a=1", true}, Case{"//x.example/cb", true}, Case{"cb#top", true},
           Case{"x.example/cb", true}, Case{"1http://x/", false /* a relative path with a colon */},
           Case{"https://x.example:port/cb", false}, Case{"https://x ample/cb", false},
           Case{"https://x.example/c%zzb", false}, Case{"https://x.example/c%4", false},
           Case{"https://x.example/#%zz", false}, Case{"https://x.example/c\x01", false},
           Case{"https://x.example/?a=\x7f", false}, Case{"https://a:b:80/", false},
           Case{"https://[::1/", false}, Case{"https://[::1]x/", false}, Case{"https://x<y/", false},
           Case{"https://x\\y/", false}, Case{":x", false}, Case{" https://x/", false},
       }) {
    URLParts u;
    EXPECT_FALSE(ParseURL(c.text, &u)) << c.text;
    EXPECT_EQ(ParseURLReference(c.text, &u), c.reference) << c.text;
  }
  // A reference with an authority but no scheme still yields its hostname without the port, and
  // its path.
  URLParts u;
  ASSERT_TRUE(ParseURLReference("//x.example:8/p?q#f", &u));
  EXPECT_EQ(u.scheme, "");
  EXPECT_EQ(u.hostname, "x.example");
  EXPECT_EQ(u.path, "/p");
}

// The examples of RFC 3986 section 5.4 that a next link or an artifact
// reference can be, and the text of each target.
TEST(ResolveReference, RfcExamples) {
  URLParts base;
  // The base path "/b/c/d;p" gives "/b/c/" as the prefix every relative case below is merged onto.
  ASSERT_TRUE(ParseURL("http://a/b/c/d;p?q", &base));
  struct Case {
    const char *ref, *want;
  };
  // "../../../g" checks that climbing past the root stops at "/g"; the last case checks that a
  // reference with its own scheme still has its dot segments removed.
  for (const Case& c : {
           Case{"g:h", "g:h"}, Case{"g", "http://a/b/c/g"}, Case{"./g", "http://a/b/c/g"},
           Case{"g/", "http://a/b/c/g/"}, Case{"/g", "http://a/g"}, Case{"//g", "http://g"},
           Case{"?y", "http://a/b/c/d;p?y"}, Case{"g?y", "http://a/b/c/g?y"}, Case{"#s", "http://a/b/c/d;p?q#s"},
           Case{"g?y#s", "http://a/b/c/g?y#s"}, Case{";x", "http://a/b/c/;x"}, Case{"", "http://a/b/c/d;p?q"},
           Case{".", "http://a/b/c/"}, Case{"./", "http://a/b/c/"}, Case{"..", "http://a/b/"},
           Case{"../g", "http://a/b/g"}, Case{"../..", "http://a/"}, Case{"../../g", "http://a/g"},
           Case{"../../../g", "http://a/g"}, Case{"/./g", "http://a/g"}, Case{"/../g", "http://a/g"},
           Case{"g.", "http://a/b/c/g."}, Case{"..g", "http://a/b/c/..g"}, Case{"./../g", "http://a/b/g"},
           Case{"g/./h", "http://a/b/c/g/h"}, Case{"g/../h", "http://a/b/c/h"},
           Case{"https://u@x:8/a/./b/../c", "https://u@x:8/a/c"},
       }) {
    URLParts ref;
    ASSERT_TRUE(ParseURLReference(c.ref, &ref)) << c.ref;
    EXPECT_EQ(FormatURL(ResolveReference(base, ref)), c.want) << c.ref;
  }
  // A base with an authority and an empty path, where the merged path gains a leading "/".
  URLParts bare, ref;
  ASSERT_TRUE(ParseURL("https://h.example", &bare));
  ASSERT_TRUE(ParseURLReference("x/y", &ref));
  EXPECT_EQ(FormatURL(ResolveReference(bare, ref)), "https://h.example/x/y");
}

// One answer for the callers that allow plain HTTP, the login-proof origin
// and the MCP server's warning about a public address.
TEST(IsLoopbackHost, Table) {
  // Accepted: any case of "localhost", any 127.x.y.z, bracketed or not, ::1 in long form, and
  // v4-mapped 127 addresses.
  for (const char* h : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "[::1]",
                        "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1", "[::ffff:127.1.2.3]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // Refused: short or out-of-range IPv4 forms, a leading zero, names that only contain "localhost"
  // or "127", other addresses, an unclosed bracket, and empty text.
  for (const char* h : {"127.0.0.300", "127.1", "127.0.0", "127.0.0.1.evil", "0127.0.0.1", "localhost.",
                        "LOCALHOST.evil", "app.localhost", "128.0.0.1", "0.0.0.0", "::", "[::1", "::2",
                        "::ffff:10.0.0.1", "example.com", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(QueryUnescape, Forms) {
  // Covers "+" as a space, an escaped "/", and three escaped bytes kept as raw UTF-8.
  EXPECT_EQ(QueryUnescape("a+b%2Fc%e2%82%ac"), "a b/c\xe2\x82\xac");
  EXPECT_EQ(QueryUnescape(""), "");
  // "%%41" fails at the first "%", since the next byte is "%" and not a hex digit; the later "%41"
  // is never reached.
  for (const char* bad : {"%4", "%zz", "a%", "%%41"}) EXPECT_EQ(QueryUnescape(bad), std::nullopt) << bad;
}

TEST(ParseQuery, PairsInOrderAndWhatIsLeftOut) {
  struct Case {
    const char* query;
    std::vector<std::pair<std::string, std::string>> want;
    bool refused;
  };
  for (const Case& c : {
           Case{"", {}, false},
           Case{"b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, false},
           Case{"&&flag&e=&x=a=b", {{"flag", ""}, {"e", ""}, {"x", "a=b"}}, false},
           Case{"k%5B0%5D=a+b%26c", {{"k[0]", "a b&c"}}, false},
           Case{"a=1;b=2&c=3", {{"c", "3"}}, true},
           Case{"a=%zz&c=3&%4=1", {{"c", "3"}}, true},
       }) {
    // refused starts false in each round, so each case shows whether ParseQuery set it; the last
    // two cases show a bad pair dropped while good pairs stay in order.
    bool refused = false;
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& p : ParseQuery(c.query, &refused)) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, c.want) << c.query;
    EXPECT_EQ(refused, c.refused) << c.query;
  }
}

}  // namespace
}  // namespace kelvrin::cliutil
