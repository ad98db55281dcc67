// The TLS contexts and the certificate files: what the set-up makes and
// prints in each mode, which of the two files the server presents, expired
// certificates, keys that do not match, the path length limit, the client's
// checks of the server's certificate (trusted through SSL_CERT_FILE), and
// the script that makes a certificate for trying TLS out.
#include "tests/tls/tls_support.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace tls_test;

const std::string &version_line()
{
    static const std::string line = std::string(OpenSSL_version(OPENSSL_VERSION)) + "\n";
    return line;
}

// Each test runs in a directory of its own with no context made and no
// trust anchors from the environment.
class Contexts : public testing::Test {
protected:
    void SetUp() override
    {
        tls_contexts_free();
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        here = std::make_unique<in_directory>(dir.path());
    }
    void TearDown() override
    {
        tls_contexts_free();
        here.reset();
    }

    // Runs the context set-up and returns what it printed.
    static std::string setup(bool listen, bool tls)
    {
        testing::internal::CaptureStdout();
        tls_contexts_setup(listen, tls);
        return testing::internal::GetCapturedStdout();
    }
    // Calls load_cer and returns what it printed.
    static std::string load(const char *cert, const char *key, int *result)
    {
        testing::internal::CaptureStdout();
        *result = load_cer(cert, key);
        return testing::internal::GetCapturedStdout();
    }
    // Writes a certificate and its key (or another key) into a file here.
    static void write_file(const std::string &name, const issued &cert, EVP_PKEY *key = nullptr)
    {
        write_pem(name, {cert.cert.get()}, key ? key : cert.key.get());
    }

    temp_dir dir;
    std::unique_ptr<in_directory> here;
};

// The common name of the certificate that the server context presents to
// a client that checks nothing; empty when no handshake completes.
std::string presented_name(SSL_CTX *server_ctx)
{
    owned<SSL_CTX> client(SSL_CTX_new(TLS_client_method()));
    channel_pair pair;
    auto [s, c] = pair.handshake(server_ctx, client.get(), nullptr);
    if (s != 0 || c != 0)
        return "";
    X509 *cert = SSL_get0_peer_certificate(pair.client.ssl.load());
    return cert ? subject_name(cert) : "";
}

issued named(const char *name, long valid_until_s = 30L * 86400)
{
    return issue({.name = name, .valid_from_s = -40L * 86400, .valid_until_s = valid_until_s});
}

// ---- the set-up in each mode ----

TEST_F(Contexts, ListenWithoutCertificateFilesMakesOnlyTheServerContext)
{
    EXPECT_EQ(setup(true, false), version_line());
    EXPECT_NE(proc::tls_server_ctx, nullptr);
    EXPECT_FALSE(proc::cb_tls_server);
    EXPECT_EQ(proc::tls_client_ctx, nullptr);
    EXPECT_FALSE(proc::cb_tls_client);
    EXPECT_EQ(presented_name(proc::tls_server_ctx), "") << "no certificate, no TLS";
}

TEST_F(Contexts, ServerContextCarriesTheBuiltInSettings)
{
    setup(true, true);
    SSL_CTX *ctx = proc::tls_server_ctx;
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_NE(SSL_CTX_get_options(ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx), 2);
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    auto has = [&](const std::string &n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    EXPECT_TRUE(has("TLS_CHACHA20_POLY1305_SHA256"));
    EXPECT_TRUE(has("TLS_AES_256_GCM_SHA384"));
    EXPECT_FALSE(has("TLS_AES_128_GCM_SHA256"));
    EXPECT_TRUE(has("ECDHE-ECDSA-CHACHA20-POLY1305"));
    EXPECT_TRUE(has("ECDHE-RSA-AES256-GCM-SHA384"));
    for (const std::string &n : names) {
        EXPECT_EQ(n.find("AES128"), std::string::npos) << n;
        EXPECT_EQ(n.find("CAMELLIA"), std::string::npos) << n;
    }
}

TEST_F(Contexts, ClientWithTlsMakesAVerifyingClientContext)
{
    write_file(k_tls_cert_file, named("ignored by a client"));
    EXPECT_EQ(setup(false, true), version_line());
    ASSERT_NE(proc::tls_client_ctx, nullptr);
    EXPECT_TRUE(proc::cb_tls_client);
    EXPECT_EQ(SSL_CTX_get_verify_mode(proc::tls_client_ctx), SSL_VERIFY_PEER);
    EXPECT_EQ(proc::tls_server_ctx, nullptr);
    EXPECT_FALSE(proc::cb_tls_server);
}

TEST_F(Contexts, ClientWithoutTlsMakesNothing)
{
    write_file(k_tls_cert_file, named("unused"));
    EXPECT_EQ(setup(false, false), "");
    EXPECT_EQ(proc::tls_server_ctx, nullptr);
    EXPECT_EQ(proc::tls_client_ctx, nullptr);
    int r = 0;
    EXPECT_EQ(load(k_tls_cert_file, k_tls_cert_file, &r), "");
    EXPECT_EQ(r, -1);
}

// ---- which file serves ----

TEST_F(Contexts, OnlyTheSecondFilePresentServes)
{
    write_file(k_tls_cert_file_2, named("second file"));
    EXPECT_EQ(setup(true, false), version_line());
    EXPECT_TRUE(proc::cb_tls_server);
    EXPECT_EQ(presented_name(proc::tls_server_ctx), "second file");
}

TEST_F(Contexts, SecondFileLoadsOnTopOfTheFirst)
{
    write_file(k_tls_cert_file, named("first file"));
    write_file(k_tls_cert_file_2, named("second file"));
    EXPECT_EQ(setup(true, false), version_line());
    EXPECT_TRUE(proc::cb_tls_server);
    EXPECT_EQ(presented_name(proc::tls_server_ctx), "second file");
}

TEST_F(Contexts, KeyOfAnotherCertificateIsRefusedQuietly)
{
    issued other = named("other");
    write_file(k_tls_cert_file, named("mismatched"), other.key.get());
    EXPECT_EQ(setup(true, false), version_line());
    EXPECT_FALSE(proc::cb_tls_server);
}

// A second file that fails half-way (its certificate loads, its key does
// not match) leaves the first file's certificate and key in service.
TEST_F(Contexts, SecondFileWithAWrongKeyLeavesTheFirstServing)
{
    issued other = named("other");
    write_file(k_tls_cert_file, named("first file"));
    write_file(k_tls_cert_file_2, named("second, wrong key"), other.key.get());
    EXPECT_EQ(setup(true, false), version_line());
    EXPECT_TRUE(proc::cb_tls_server);
    EXPECT_EQ(presented_name(proc::tls_server_ctx), "first file");
    int r = 0;
    EXPECT_EQ(load(k_tls_cert_file_2, k_tls_cert_file_2, &r), "");
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(proc::cb_tls_server);
    EXPECT_EQ(presented_name(proc::tls_server_ctx), "first file");
}

// ---- expiry ----

struct expiry_case {
    const char *name;
    long valid_until_s; // from now
    const char *warning;
};

class Expiry : public Contexts, public testing::WithParamInterface<expiry_case> {};

TEST_P(Expiry, WarnsWithTheDaysAndStillServes)
{
    write_file(k_tls_cert_file, named("dated", GetParam().valid_until_s));
    EXPECT_EQ(setup(true, false), version_line() + GetParam().warning);
    EXPECT_TRUE(proc::cb_tls_server);
    EXPECT_EQ(presented_name(proc::tls_server_ctx), "dated");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Expiry,
    testing::Values(expiry_case{"TenDaysAgo", -(10L * 86400 + 60), "certificate expired 10 days ago\n\n"},
                    expiry_case{"AnHourAgo", -3600, "certificate expired 0 days ago\n\n"},
                    expiry_case{"Tomorrow", 86400, ""}),
    [](const testing::TestParamInfo<expiry_case> &info) { return info.param.name; });

// ---- the paths ----

struct path_case {
    const char *name;
    size_t cert_length;
    size_t key_length;
    const char *printed;
};

class PathLength : public Contexts, public testing::WithParamInterface<path_case> {};

TEST_P(PathLength, LimitIs65535Bytes)
{
    setup(true, false);
    std::string cert(GetParam().cert_length, 'c'), key(GetParam().key_length, 'k');
    int r = 0;
    EXPECT_EQ(load(cert.c_str(), key.c_str(), &r), GetParam().printed);
    EXPECT_EQ(r, -1); // no such files
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PathLength,
    testing::Values(path_case{"BothAtTheLimit", 65535, 65535, ""},
                    path_case{"CertificateOneOver", 65536, 10,
                              "k_tls_t::load_cer()  tls_cer too long  65536/65535\n"},
                    path_case{"KeyOneOver", 10, 65536,
                              "k_tls_t::load_cer()  tls_key too long  65536/65535\n"},
                    path_case{"BothOver", 70000, 65536,
                              "k_tls_t::load_cer()  tls_cer too long  70000/65535\n"
                              "k_tls_t::load_cer()  tls_key too long  65536/65535\n"}),
    [](const testing::TestParamInfo<path_case> &info) { return info.param.name; });

TEST_F(Contexts, AbsentPathLoadsThePreviousOneAgain)
{
    setup(true, false);
    write_file("mine.pem", named("mine"));
    int r = 0;
    EXPECT_EQ(load("mine.pem", "mine.pem", &r), "");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(load(nullptr, nullptr, &r), "");
    EXPECT_EQ(r, 0);
    fs::remove("mine.pem");
    EXPECT_EQ(load(nullptr, nullptr, &r), "");
    EXPECT_EQ(r, -1);
    // A refused path leaves its buffer empty: nothing is loaded after it.
    write_file("mine.pem", named("mine"));
    std::string too_long(65536, 'x');
    load(too_long.c_str(), "mine.pem", &r);
    EXPECT_EQ(load(nullptr, nullptr, &r), "");
    EXPECT_EQ(r, -1);
}

// ---- the client's checks of the server ----

struct trust_case {
    const char *name;
    bool stranger_issuer; // signed by an authority the client does not trust
    const char *ip;       // the address the certificate names
    long valid_until_s;
    long verify_result;   // what the client's check finds
    const char *dns = ""; // a DNS name the certificate names
    const char *host = "127.0.0.1"; // what the client was given to connect to
    const char *cn = "server";      // the certificate's common name
};

class ClientTrust : public testing::TestWithParam<trust_case> {};

TEST_P(ClientTrust, AcceptsOnlyACertificateForTheAddressFromATrustedAuthority)
{
    const trust_case &k = GetParam();
    const issued &issuer = k.stranger_issuer ? pki().stranger_ca : pki().ca;
    issued server = issue(
        {.name = k.cn, .ip = k.ip, .valid_until_s = k.valid_until_s, .dns = k.dns}, &issuer);
    bridge_contexts made =
        make_contexts({server.cert.get(), issuer.cert.get()}, server.key.get(), pki().ca.cert.get());
    channel_pair pair;
    auto [s, c] = pair.handshake(made.server.get(), made.client.get(), k.host);
    bool accepted = k.verify_result == X509_V_OK;
    EXPECT_EQ(c, accepted ? 0 : -1);
    EXPECT_EQ(s, accepted ? 0 : -1);
    EXPECT_EQ(pair.client.tls_error.load(), accepted ? SSL_ERROR_NONE : SSL_ERROR_SSL);
    EXPECT_EQ(SSL_get_verify_result(pair.client.ssl.load()), k.verify_result);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ClientTrust,
    testing::Values(trust_case{"RightAddressTrustedAuthority", false, "127.0.0.1", 86400, X509_V_OK},
                    // The server sends its authority along, which the
                    // client finds self-signed and not among its own.
                    trust_case{"UnknownAuthority", true, "127.0.0.1", 86400,
                               X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN},
                    trust_case{"AnotherAddress", false, "127.0.0.2", 86400,
                               X509_V_ERR_IP_ADDRESS_MISMATCH},
                    trust_case{"Expired", false, "127.0.0.1", -3600, X509_V_ERR_CERT_HAS_EXPIRED},
                    // A client given a name checks the certificate's DNS
                    // names: an address entry or the common name is not one.
                    trust_case{"NameInADnsEntry", false, "127.0.0.1", 86400, X509_V_OK,
                               "localhost", "localhost"},
                    trust_case{"NameAgainstAnAddressOnly", false, "127.0.0.1", 86400,
                               X509_V_ERR_HOSTNAME_MISMATCH, "", "localhost"},
                    trust_case{"NameOnlyInTheCommonName", false, "127.0.0.1", 86400,
                               X509_V_ERR_HOSTNAME_MISMATCH, "", "localhost", "localhost"},
                    trust_case{"AnotherName", false, "127.0.0.1", 86400,
                               X509_V_ERR_HOSTNAME_MISMATCH, "bridge.example", "localhost"},
                    trust_case{"WildcardName", false, "127.0.0.1", 86400, X509_V_OK,
                               "*.bridge.example", "dev.bridge.example"},
                    // An address is checked against the address entries,
                    // never against a DNS name that spells it.
                    trust_case{"AddressAgainstADnsEntry", false, "", 86400,
                               X509_V_ERR_IP_ADDRESS_MISMATCH, "127.0.0.1", "127.0.0.1"},
                    trust_case{"Ipv6Address", false, "::1", 86400, X509_V_OK, "", "::1"},
                    trust_case{"AnotherIpv6Address", false, "::2", 86400,
                               X509_V_ERR_IP_ADDRESS_MISMATCH, "", "::1"}),
    [](const testing::TestParamInfo<trust_case> &info) { return info.param.name; });

// ---- client certificates ----

// Runs the set-up and returns its result, with what it printed.
std::pair<int, std::string> setup_result(bool listen, bool tls)
{
    testing::internal::CaptureStdout();
    int r = tls_contexts_setup(listen, tls);
    return {r, testing::internal::GetCapturedStdout()};
}

TEST_F(Contexts, ACaFileMakesTheServerAskEveryClientForACertificate)
{
    write_file(k_tls_cert_file, pki().server);
    write_pem(k_tls_ca_file, {pki().ca.cert.get(), pki().stranger_ca.cert.get()}, nullptr);
    auto [r, out] = setup_result(true, false);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, version_line() + ":: client certificates from serbridge-ca.pem are required: "
                                    "only TLS is served\n\n");
    EXPECT_TRUE(proc::cb_tls_client_auth);
    SSL_CTX *ctx = proc::tls_server_ctx;
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_EQ(SSL_CTX_get_verify_depth(ctx), k_tls_client_chain_depth);
    // Both authorities are named to the client, and both are trusted.
    STACK_OF(X509_NAME) *names = SSL_CTX_get_client_CA_list(ctx);
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(sk_X509_NAME_num(names), 2);
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 2);
}

TEST_F(Contexts, WithoutACaFileNoClientIsAsked)
{
    write_file(k_tls_cert_file, pki().server);
    auto [r, out] = setup_result(true, false);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, version_line());
    EXPECT_FALSE(proc::cb_tls_client_auth);
    EXPECT_EQ(SSL_CTX_get_verify_mode(proc::tls_server_ctx), SSL_VERIFY_NONE);
}

struct bad_file_case {
    const char *name;
    std::function<void()> make; // makes the file that is there
    const char *reason;         // null: the library's, whatever it says
};

TEST_F(Contexts, ACaFileThatCannotBeUsedStopsTheStart)
{
    const bad_file_case cases[] = {
        {"Directory", [] { fs::create_directory(k_tls_ca_file); }, "not a regular file"},
        {"Garbage", [] { std::ofstream(k_tls_ca_file) << "no certificate\n"; }, nullptr},
        {"Empty", [] { std::ofstream{k_tls_ca_file}; }, nullptr},
        {"DanglingLink", [] { fs::create_symlink("nowhere.pem", k_tls_ca_file); },
         "No such file or directory"},
    };
    for (const bad_file_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        tls_contexts_free();
        std::error_code ec;
        fs::remove_all(k_tls_ca_file, ec);
        write_file(k_tls_cert_file, pki().server);
        tc.make();
        auto [r, out] = setup_result(true, false);
        EXPECT_EQ(r, -1);
        const std::string head = version_line() + "!! serbridge-ca.pem: the client certificate "
                                                  "authority cannot be loaded: ";
        ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
        if (tc.reason) {
            EXPECT_EQ(out.substr(head.size()), std::string(tc.reason) + "\n\n");
        }
        EXPECT_FALSE(proc::cb_tls_client_auth);
        EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue was left dirty";
    }
}

TEST_F(Contexts, TheClientPresentsItsCertificateFileWhenThere)
{
    issued mine = named("bridge client");
    write_file(k_tls_client_cert_file, mine);
    auto [r, out] = setup_result(false, true);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, version_line() + ":: client certificate from serbridge-client.pem: "
                                    "CN=bridge client\n");
    ASSERT_NE(proc::tls_client_ctx, nullptr);
    X509 *cert = SSL_CTX_get0_certificate(proc::tls_client_ctx);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(subject_name(cert), "bridge client");
    // Without -t there is no client context and the file is not read.
    tls_contexts_free();
    auto [r2, out2] = setup_result(false, false);
    EXPECT_EQ(r2, 0);
    EXPECT_EQ(out2, "");
}

TEST_F(Contexts, AClientCertificateFileThatCannotBeUsedStopsTheStart)
{
    issued mine = named("bridge client");
    issued other = named("other");
    write_file(k_tls_client_cert_file, mine, other.key.get()); // a key of another certificate
    auto [r, out] = setup_result(false, true);
    EXPECT_EQ(r, -1);
    const std::string head =
        version_line() + "!! serbridge-client.pem: the client certificate cannot be loaded: ";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---- scripts/make-cert.sh ----

const fs::path k_make_cert = fs::path(__FILE__).parent_path().parent_path().parent_path() /
                             "scripts" / "make-cert.sh";

// Runs the script in dir with the arguments; returns its exit code and
// fills what it printed on both streams.
int run_make_cert(const fs::path &dir, const std::string &args, std::string *printed)
{
    std::string command = "cd '" + dir.string() + "' && bash '" + k_make_cert.string() + "' " +
                          args + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    char chunk[4096];
    printed->clear();
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
        printed->append(chunk, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> alt_names(X509 *cert)
{
    std::vector<std::string> names;
    auto *general = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; general && i < sk_GENERAL_NAME_num(general); ++i) {
        GENERAL_NAME *g = sk_GENERAL_NAME_value(general, i);
        int type = 0;
        auto *value = static_cast<ASN1_STRING *>(GENERAL_NAME_get0_value(g, &type));
        const unsigned char *d = ASN1_STRING_get0_data(value);
        int n = ASN1_STRING_length(value);
        if (type == GEN_DNS)
            names.push_back("DNS:" + std::string(reinterpret_cast<const char *>(d), size_t(n)));
        else if (type == GEN_IPADD && (n == 4 || n == 16)) {
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(n == 4 ? AF_INET : AF_INET6, d, text, sizeof text);
            names.push_back(std::string("IP:") + text);
        }
    }
    GENERAL_NAMES_free(general);
    return names;
}

TEST_F(Contexts, MakeCertWritesAnOwnerOnlyFileThatServes)
{
    std::string printed;
    ASSERT_EQ(run_make_cert(dir.path(), "bridge.example 192.168.7.9 fd00::20 [fd00::21]", &printed),
              0)
        << printed;
    EXPECT_EQ(printed.find("PRIVATE KEY"), std::string::npos) << printed;
    EXPECT_NE(printed.find(k_tls_cert_file), std::string::npos) << printed;
    struct stat st {};
    ASSERT_EQ(stat(k_tls_cert_file, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing else was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    FILE *f = fopen(k_tls_cert_file, "r");
    ASSERT_NE(f, nullptr);
    owned<X509> cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    fclose(f);
    ASSERT_NE(cert, nullptr);
    std::vector<std::string> names = alt_names(cert.get());
    for (const char *n : {"IP:127.0.0.1", "IP:::1", "DNS:bridge.example", "IP:192.168.7.9",
                          "IP:fd00::20", "IP:fd00::21"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;

    EXPECT_EQ(setup(true, false), version_line());
    EXPECT_TRUE(proc::cb_tls_server);
    // A client that trusts the file itself accepts the server at 127.0.0.1.
    fs::create_directory("no-certs");
    trust_only trust(dir / k_tls_cert_file, dir / "no-certs");
    tls_contexts_setup(false, true);
    channel_pair pair;
    auto [s, c] = pair.handshake(proc::tls_server_ctx, proc::tls_client_ctx, "127.0.0.1");
    EXPECT_EQ(s, 0);
    EXPECT_EQ(c, 0);
}

TEST_F(Contexts, MakeCertKeepsAnExistingFileAndWritesToAGivenPath)
{
    std::string printed;
    ASSERT_EQ(run_make_cert(dir.path(), "", &printed), 0) << printed;
    std::string before = [] {
        std::ifstream in(k_tls_cert_file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    EXPECT_NE(run_make_cert(dir.path(), "", &printed), 0);
    std::ifstream in(k_tls_cert_file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);

    fs::create_directory("sub");
    ASSERT_EQ(run_make_cert(dir.path(), "-o sub/other.pem", &printed), 0) << printed;
    struct stat st {};
    ASSERT_EQ(stat("sub/other.pem", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    setup(true, false);
    int r = 0;
    EXPECT_EQ(load("sub/other.pem", "sub/other.pem", &r), "");
    EXPECT_EQ(r, 0);
}

} // namespace
