/*
 * Checks split_url case by case against a complete expected UrlParts, then checks that to_string,
 * authority and host_lower rebuild the split text, and finally checks percent_encode,
 * percent_decode and parse_query on edge inputs. Each split case fixes every field, so a flag set
 * by mistake fails as surely as a wrong string.
 */
#include "launcher/util/url.h"

#include <gtest/gtest.h>

namespace palvorn::util {
namespace {

// A URL and its expected parts; every field not set in `expected` must come out empty or false.
struct SplitCase {
  std::string url;
  UrlParts expected;
};

// Sets only the four fields that nearly every case needs; all other fields keep their defaults
// (empty or false), which the case then overrides where its URL sets them.
UrlParts parts(std::string scheme, bool authority, std::string host, std::string path) {
  UrlParts p;
  p.scheme = std::move(scheme);
  p.has_authority = authority;
  p.host = std::move(host);
  p.path = std::move(path);
  return p;
}

// Compares all fifteen fields, not only those a case set, so a stray has_port or a non-empty query
// fails too; SCOPED_TRACE names the URL in each failure.
void expect_parts(const UrlParts& got, const UrlParts& want, const std::string& url) {
  SCOPED_TRACE(url);
  EXPECT_EQ(got.scheme, want.scheme);
  EXPECT_EQ(got.has_authority, want.has_authority);
  EXPECT_EQ(got.has_userinfo, want.has_userinfo);
  EXPECT_EQ(got.username, want.username);
  EXPECT_EQ(got.has_password, want.has_password);
  EXPECT_EQ(got.password, want.password);
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.host_bracketed, want.host_bracketed);
  EXPECT_EQ(got.has_port, want.has_port);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.has_query, want.has_query);
  EXPECT_EQ(got.query, want.query);
  EXPECT_EQ(got.has_fragment, want.has_fragment);
  EXPECT_EQ(got.fragment, want.fragment);
}

std::vector<SplitCase> split_cases() {
  std::vector<SplitCase> cases;
  {
    // The scheme comes out in lower case ("HTTPS" gives "https") while the host keeps its case as
    // written ("Example.COM").
    UrlParts p = parts("https", true, "Example.COM", "/p/a");
    p.has_userinfo = p.has_password = p.has_port = p.has_query = p.has_fragment = true;
    p.username = "user";
    p.password = "pw";
    p.port = "8443";
    p.query = "q=1&r";
    p.fragment = "frag";
    cases.push_back({"HTTPS://user:pw@Example.COM:8443/p/a?q=1&r#frag", p});
  }
  {
    // The brackets are stripped from "[::1]" and only host_bracketed remembers them.
    UrlParts p = parts("http", true, "::1", "/x");
    p.host_bracketed = p.has_port = true;
    p.port = "3100";
    cases.push_back({"http://[::1]:3100/x", p});
  }
  {
    UrlParts p = parts("https", true, "host", "");
    p.has_port = true;
    cases.push_back({"https://host:", p});
  }
  {
    // An "@" with nothing before it sets has_userinfo with an empty username.
    UrlParts p = parts("https", true, "host", "");
    p.has_userinfo = true;
    cases.push_back({"https://@host", p});
  }
  {
    // ":@" sets both flags while username and password stay empty, and the "/" after the host
    // becomes the path.
    UrlParts p = parts("https", true, "host", "/");
    p.has_userinfo = p.has_password = true;
    cases.push_back({"https://:@host/", p});
  }
  {
    UrlParts p = parts("https", true, "host", "");
    p.has_userinfo = p.has_password = true;
    p.password = "secret";
    cases.push_back({"https://:secret@host", p});
  }
  {
    // The last "@" ends the user information.
    UrlParts p = parts("https", true, "host", "/");
    p.has_userinfo = true;
    p.username = "a@b";
    cases.push_back({"https://a@b@host/", p});
  }
  {
    // The "?" ends the authority, so the path stays empty and the "/" in "x/y" belongs to the
    // query.
    UrlParts p = parts("https", true, "host", "");
    p.has_query = true;
    p.query = "x/y";
    cases.push_back({"https://host?x/y", p});
  }
  {
    // A bare "#" still sets has_fragment, with an empty fragment.
    UrlParts p = parts("https", true, "host", "");
    p.has_fragment = true;
    cases.push_back({"https://host#", p});
  }
  {
    // A "?" inside the fragment belongs to the fragment.
    UrlParts p = parts("https", true, "host", "/");
    p.has_fragment = true;
    p.fragment = "a?b";
    cases.push_back({"https://host/#a?b", p});
  }
  {
    // Text after a closing bracket that is not a port is kept for the port check to refuse.
    UrlParts p = parts("https", true, "::1", "");
    p.host_bracketed = p.has_port = true;
    p.port = "junk";
    cases.push_back({"https://[::1]junk", p});
  }
  {
    // The first colon separates host and port, so a second colon lands in the port text.
    UrlParts p = parts("https", true, "a", "");
    p.has_port = true;
    p.port = "1:2";
    cases.push_back({"https://a:1:2", p});
  }
  // "//" gives an authority even when it is empty, so the host is "" and "/path" is the path.
  cases.push_back({"https:///path", parts("https", true, "", "/path")});
  // Without "//" there is no authority, and "host" is just path text.
  cases.push_back({"https:host/path", parts("https", false, "", "host/path")});
  cases.push_back({"mailto:a@b", parts("mailto", false, "", "a@b")});
  cases.push_back({"//host/p", parts("", true, "host", "/p")});
  cases.push_back({"/relative", parts("", false, "", "/relative")});
  // A scheme must start with a letter, so "1http" is no scheme and the whole text is the path.
  cases.push_back({"1http://x", parts("", false, "", "1http://x")});
  // "localhost" is a valid scheme name, so "3100" comes out as the path, not as a port.
  cases.push_back({"localhost:3100", parts("localhost", false, "", "3100")});
  // Empty input still splits, into all-empty parts.
  cases.push_back({"", parts("", false, "", "")});
  return cases;
}

TEST(Url, SplitsByTheGenericSyntax) {
  for (const auto& c : split_cases()) expect_parts(split_url(c.url), c.expected, c.url);
}

TEST(Url, PutsThePartsBackTogether) {
  for (const char* url : {"https://user:pw@Example.COM:8443/p/a?q=1#f", "http://[::1]:3100/x",
                          "https://host:", "https://:@host/", "https://host?#", "mailto:a@b",
                          "//host/p", "/relative?x", "https:///path"}) {
    // Each of these URLs must come back unchanged, including empty port, password, query and
    // fragment markers.
    EXPECT_EQ(split_url(url).to_string(), url);
  }
  EXPECT_EQ(split_url("HTTP://Host/").to_string(), "http://Host/");
  // authority puts the brackets back around an IPv6 host.
  EXPECT_EQ(split_url("http://u:p@[::1]:80/").authority(), "u:p@[::1]:80");
  EXPECT_EQ(split_url("https://Ex.AMPLE.com/").host_lower(), "ex.ample.com");
}

TEST(Url, PercentEncoding) {
  // "é" is the two bytes C3 A9, each encoded with upper-case hex; "/" is kept by the default safe
  // set and "~_.-" are unreserved.
  EXPECT_EQ(percent_encode("a b/c?d=\xc3\xa9~_.-"), "a%20b/c%3Fd%3D%C3%A9~_.-");
  EXPECT_EQ(percent_encode("a/b", ""), "a%2Fb");
  EXPECT_EQ(percent_encode("a/b:c", "/:"), "a/b:c");
  EXPECT_EQ(percent_decode("%41%4a%4A%c3%A9"), "AJJ\xc3\xa9");
  // Each "%" here lacks two hex digits after it, so all of them stay as written.
  EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  // The length argument is needed because a "\0" literal alone would make an empty string.
  EXPECT_EQ(percent_decode("%00", false), std::string("\0", 1));
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // With an empty safe set, all 256 byte values survive an encode and decode round trip.
  EXPECT_EQ(percent_decode(percent_encode(all, "")), all);
}

TEST(Url, ParsesQueries) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // "&&" leaves an empty piece that is skipped, "c" gets an empty value, "=v" keeps an empty name,
  // and "d=e=f" splits at the first "=".
  EXPECT_EQ(parse_query("a=1&b=x+y%21&&c&=v&d=e=f"),
            (Pairs{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "v"}, {"d", "e=f"}}));
  EXPECT_EQ(parse_query(""), Pairs{});
}

}  // namespace
}  // namespace palvorn::util
