// The console page the build put into the program: one HTML document with
// its scripts inline, a CSP that admits exactly those scripts (the SHA-256
// of each, as the browser computes it) and the WebSocket back to its own
// origin, and nothing that would make a browser fetch anything else.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>
#include <string>

#include "page/console_page.h"

namespace {

std::string page_text()
{
    const page_file &page = console_page();
    return std::string(reinterpret_cast<const char *>(page.data), page.size);
}

std::string csp_hash(const std::string &script)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(script.data(), script.size(), digest, &n, EVP_sha256(), nullptr), 1);
    unsigned char text[64] = {};
    EVP_EncodeBlock(text, digest, int(n));
    return "'sha256-" + std::string(reinterpret_cast<char *>(text)) + "'";
}

// The texts between each "<script>" and the "</script>" that ends it.
std::set<std::string> inline_script_hashes(const std::string &html)
{
    std::set<std::string> hashes;
    const std::string open = "<script>", close = "</script>";
    for (size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
        at += open.size();
        size_t end = html.find(close, at);
        EXPECT_NE(end, std::string::npos);
        hashes.insert(csp_hash(html.substr(at, end - at)));
        at = end;
    }
    return hashes;
}

// The sources a CSP directive lists.
std::set<std::string> directive(const std::string &csp, const std::string &name)
{
    size_t at = csp.find(name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    size_t end = csp.find(';', at);
    std::string value = csp.substr(at + name.size() + 1, end == std::string::npos ? end : end - at - name.size() - 1);
    std::set<std::string> sources;
    for (size_t i = 0; i < value.size();) {
        size_t blank = value.find(' ', i);
        sources.insert(value.substr(i, blank == std::string::npos ? blank : blank - i));
        i = blank == std::string::npos ? value.size() : blank + 1;
    }
    return sources;
}

TEST(ConsolePage, IsOneHtmlDocumentWithTheTerminalInIt)
{
    const page_file &page = console_page();
    EXPECT_EQ(&page, &console_page());
    EXPECT_STREQ(page.content_type, "text/html; charset=utf-8");
    std::string html = page_text();
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(html.find("</html>"), std::string::npos);
    EXPECT_NE(html.find("xterm"), std::string::npos);
    EXPECT_NE(html.find(".xterm-viewport"), std::string::npos); // the library's style
    EXPECT_NE(html.find("serbridge.console"), std::string::npos);
    EXPECT_EQ(html.find("@@"), std::string::npos) << "a marker left unfilled";
    EXPECT_GT(page.size, 100000u);
}

TEST(ConsolePage, FetchesNothingElse)
{
    std::string html = page_text();
    for (const char *fetching : {"<script src", "<link", "<img", "<iframe", "@import", "url("})
        EXPECT_EQ(html.find(fetching), std::string::npos) << fetching;
}

TEST(ConsolePage, PolicyAdmitsExactlyItsOwnScriptsAndTheWayBack)
{
    std::string csp = console_page().csp;
    std::set<std::string> scripts = inline_script_hashes(page_text());
    EXPECT_EQ(scripts.size(), 3u); // the terminal, its fit addon, the page's own
    EXPECT_EQ(directive(csp, "script-src"), scripts);
    EXPECT_EQ(directive(csp, "default-src"), std::set<std::string>{"'none'"});
    EXPECT_EQ(directive(csp, "connect-src"), std::set<std::string>{"'self'"});
    EXPECT_EQ(directive(csp, "frame-ancestors"), std::set<std::string>{"'none'"});
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(directive(csp, "script-src").count("'unsafe-inline'"), 0u);
}

} // namespace
