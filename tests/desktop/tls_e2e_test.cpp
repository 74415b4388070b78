// The binary's TLS after a start that set none up: OpenSSL's set-up is left to its first real use
// (the HTTP library's eager one at load time is answered by the executable), so the first HTTPS
// request the binary makes must still set it up and reach the handshake. The server is a loopback
// cpp-httplib TLS server with a certificate made here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "send_message_e2e_support.hpp"
#include "support/bridge_call.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop::send_e2e {
namespace {

// A self-signed certificate for 127.0.0.1 and its key, written as PEM files; false when OpenSSL
// could not make them.
bool write_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return false;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;
    std::unique_ptr<FILE, decltype(&std::fclose)> cert_file(std::fopen(cert_path.c_str(), "w"), std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> key_file(std::fopen(key_path.c_str(), "w"), std::fclose);
    return cert_file && key_file && PEM_write_X509(cert_file.get(), cert.get()) == 1 &&
           PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

TEST(TlsE2eTest, TheFirstHttpsRequestSetsUpTlsAndReachesTheHandshake) {
    test::TempDir dir("kestrune-tls");
    const auto cert_path = dir.path() / "cert.pem";
    const auto key_path = dir.path() / "key.pem";
    ASSERT_TRUE(write_self_signed(cert_path, key_path));
    httplib::SSLServer server(cert_path.c_str(), key_path.c_str());
    ASSERT_TRUE(server.is_valid());
    std::atomic<int> served{0};
    server.Get("/v1/models", [&served](const httplib::Request&, httplib::Response& res) {
        served.fetch_add(1);
        res.set_content(R"({"data":[{"id":"tls-model"}]})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&server] { server.listen_after_bind(); });
    auto app = test::start_app();
    ASSERT_TRUE(app);
    const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/v1";

    // The certificate is nobody's the system trusts: the request goes as far as the handshake,
    // where the binary refuses the server, and the server answers nothing.
    auto [status, reply] = call(*app, "list_remote_models_by_config",
                                {{"protocol", "openai"}, {"baseUrl", base}, {"apiKey", "k"}});
    EXPECT_EQ(status, 400) << reply;
    const std::string error = reply.is_object() ? reply.value("error", "") : "";
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
    EXPECT_EQ(served.load(), 0);

    server.stop();
    serving.join();
}

}  // namespace
}  // namespace kestrune::desktop::send_e2e
