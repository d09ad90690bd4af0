// Endpoints and their text, literal socket addresses, name resolution and its
// error texts: what the VPN listener, the camouflage relay and the log lines share.
#include "net/net.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

using boost::asio::ip::tcp;

TEST(Endpoint, TextAndLiteralsRoundTrip) {
    const char* cases[] = {"127.0.0.1:443", "0.0.0.0:0", "[::1]:8443", "[::ffff:10.0.0.1]:80",
                           "[2001:db8::1]:65535"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto endpoint = parse_endpoint(text);
        ASSERT_TRUE(endpoint);
        EXPECT_EQ(format_endpoint(*endpoint), text);
    }
    // An IPv4-mapped peer is shown as the IPv6 address it is.
    auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                                   boost::asio::ip::make_address_v4("10.0.0.1"));
    EXPECT_EQ(format_endpoint(tcp::endpoint(mapped, 80)), "[::ffff:10.0.0.1]:80");
    EXPECT_FALSE(parse_endpoint("localhost:80"));
    EXPECT_FALSE(parse_endpoint(":::443"));
}

// A lookup that fails with EAI_SYSTEM has its reason in errno; the
// resolver's own text for it says nothing more than "System error".
TEST(Resolver, ErrorTexts) {
    struct Case {
        int status;
        int error_number;
        std::string text;
    } cases[] = {
        {EAI_NONAME, 0, "failed to lookup address information: Name or service not known"},
        {EAI_AGAIN, 0, "failed to lookup address information: Temporary failure in name resolution"},
        {EAI_SYSTEM, ENOENT, "No such file or directory (os error 2)"},
        {EAI_SYSTEM, EMFILE, "Too many open files (os error 24)"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolver_error_text(c.status, c.error_number), c.text);
}

// Numeric hosts only, so that no query leaves the machine.
TEST(Resolver, ResolvesHostAndPort) {
    struct Case {
        std::string text;
        std::vector<std::string> endpoints;
        std::string error;
    } cases[] = {
        {"127.0.0.1:0443", {"127.0.0.1:443"}, ""},
        {"::1:80", {"[::1]:80"}, ""},  // a bare IPv6 address, as "::" with a port gives
        {"127.0.0.1", {}, "invalid socket address"},
        {"127.0.0.1:", {}, "invalid port value"},
        {"127.0.0.1:http", {}, "invalid port value"},
        {"127.0.0.1:65536", {}, "invalid port value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto resolved = resolve_socket_address(c.text);
        ASSERT_EQ(resolved.has_value(), c.error.empty()) << (resolved ? "" : resolved.error().message());
        if (!resolved) {
            EXPECT_EQ(resolved.error().message(), c.error);
            continue;
        }
        std::vector<std::string> texts;
        for (const auto& endpoint : *resolved) texts.push_back(format_endpoint(endpoint));
        EXPECT_EQ(texts, c.endpoints);
    }
}

TEST(SystemErrorText, BoostErrorsOfTheSystemAndOtherCategories) {
    EXPECT_EQ(system_error_text(boost::system::error_code(ECONNREFUSED, boost::system::system_category())),
              "Connection refused (os error 111)");
    const boost::system::error_code eof = boost::asio::error::eof;
    EXPECT_EQ(system_error_text(eof), eof.message());
}

}  // namespace
}  // namespace velmora
