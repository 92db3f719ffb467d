// The endpoints that follow from the settings: each provider's, the overrides, and the rules
// that refuse settings that cannot work.

#include <gtest/gtest.h>

#include "oauth/endpoints.h"
#include "oauth/oautherror.h"

namespace lembrix::oauth {
namespace {

constexpr const char* kMs = "https://login.microsoftonline.com/";
constexpr const char* kMsScope = "https://outlook.office.com/SMTP.Send offline_access";

struct ResolveCase {
    const char* name;
    Provider provider;
    Flow flow;
    void (*adjust)(Config&);
    Endpoints expected;   // when refusal is empty
    const char* refusal;  // a piece of the error text, or "" when it resolves
};

void none(Config&) {}

std::string ms(const std::string& tenantAndPath) {
    return kMs + tenantAndPath;
}

const ResolveCase kCases[] = {
    {"MicrosoftDevice",
     Provider::Microsoft,
     Flow::Device,
     none,
     {ms("organizations/oauth2/v2.0/token"), ms("organizations/oauth2/v2.0/devicecode"), "", "",
      kMsScope},
     ""},
    {"MicrosoftBrowserWithTenant",
     Provider::Microsoft,
     Flow::Browser,
     [](Config& c) { c.tenant = " contoso.onmicrosoft.com "; },
     {ms("contoso.onmicrosoft.com/oauth2/v2.0/token"), "",
      ms("contoso.onmicrosoft.com/oauth2/v2.0/authorize"), "", kMsScope},
     ""},
    {"MicrosoftApplicationWithTenantId",
     Provider::Microsoft,
     Flow::Application,
     [](Config& c) { c.tenant = "72f988bf-86f1-41af-91ab-2d7cd011db47"; },
     {ms("72f988bf-86f1-41af-91ab-2d7cd011db47/oauth2/v2.0/token"), "", "", "",
      "https://outlook.office365.com/.default"},
     ""},
    {"MicrosoftEmptyTenantIsOrganizations",
     Provider::Microsoft,
     Flow::Device,
     [](Config& c) { c.tenant.clear(); },
     {ms("organizations/oauth2/v2.0/token"), ms("organizations/oauth2/v2.0/devicecode"), "", "",
      kMsScope},
     ""},
    {"MicrosoftOwnScopeAndTokenUrl",
     Provider::Microsoft,
     Flow::Device,
     [](Config& c) {
         c.scope = "https://outlook.office365.com/SMTP.Send offline_access";
         c.tokenUrl = "https://login.microsoftonline.us/organizations/oauth2/v2.0/token";
     },
     {"https://login.microsoftonline.us/organizations/oauth2/v2.0/token",
      ms("organizations/oauth2/v2.0/devicecode"), "", "",
      "https://outlook.office365.com/SMTP.Send offline_access"},
     ""},
    {"MicrosoftTenantThatChangesTheUrl",
     Provider::Microsoft,
     Flow::Device,
     [](Config& c) { c.tenant = "evil.example/x?"; },
     {},
     "locatário"},
    {"MicrosoftTenantThatClimbs",
     Provider::Microsoft,
     Flow::Device,
     [](Config& c) { c.tenant = ".."; },
     {},
     "locatário"},
    {"GoogleBrowser",
     Provider::Google,
     Flow::Browser,
     none,
     {"https://oauth2.googleapis.com/token", "", "https://accounts.google.com/o/oauth2/v2/auth",
      "https://oauth2.googleapis.com/revoke", "https://mail.google.com/"},
     ""},
    {"GoogleDeviceIsRefused",
     Provider::Google,
     Flow::Device,
     none,
     {},
     "O Google não permite o escopo de e-mail (https://mail.google.com/) na entrada por "
     "dispositivo"},
    {"GoogleApplicationIsRefused",
     Provider::Google,
     Flow::Application,
     none,
     {},
     "client_credentials"},
    {"OtherDevice",
     Provider::Other,
     Flow::Device,
     [](Config& c) {
         c.tokenUrl = "https://sso.escritorio.test/token";
         c.deviceUrl = "https://sso.escritorio.test/device";
         c.revokeUrl = "https://sso.escritorio.test/revoke";
         c.scope = "smtp";
     },
     {"https://sso.escritorio.test/token", "https://sso.escritorio.test/device", "",
      "https://sso.escritorio.test/revoke", "smtp"},
     ""},
    {"OtherWithoutScopeSendsNone",
     Provider::Other,
     Flow::Application,
     [](Config& c) { c.tokenUrl = "https://sso.escritorio.test/token"; },
     {"https://sso.escritorio.test/token", "", "", "", ""},
     ""},
    {"OtherWithoutTokenUrl",
     Provider::Other,
     Flow::Application,
     none,
     {},
     "Falta a URL do endpoint de token"},
    {"OtherDeviceWithoutDeviceUrl",
     Provider::Other,
     Flow::Device,
     [](Config& c) { c.tokenUrl = "https://sso.escritorio.test/token"; },
     {},
     "Falta a URL do endpoint de dispositivo"},
    {"OtherBrowserWithoutAuthorizeUrl",
     Provider::Other,
     Flow::Browser,
     [](Config& c) {
         c.tokenUrl = "https://sso.escritorio.test/token";
         c.deviceUrl = "https://sso.escritorio.test/device";  // not what this flow needs
     },
     {},
     "Falta a URL do endpoint de autorização"},
    {"NoClientId",
     Provider::Microsoft,
     Flow::Device,
     [](Config& c) { c.clientId = "  "; },
     {},
     "OAUTH2CLIENTE"},
    {"RedirectPathWithoutSlash",
     Provider::Google,
     Flow::Browser,
     [](Config& c) { c.redirectPath = "callback"; },
     {},
     "caminho do redirecionamento"},
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, GivesTheEndpointsOrRefuses) {
    const ResolveCase& c = GetParam();
    Config config;
    config.provider = c.provider;
    config.flow = c.flow;
    config.clientId = "11111111-2222-3333-4444-555555555555";
    c.adjust(config);
    if (*c.refusal == '\0') {
        const Endpoints e = resolve(config);
        EXPECT_EQ(e.token, c.expected.token);
        EXPECT_EQ(e.device, c.expected.device);
        EXPECT_EQ(e.authorize, c.expected.authorize);
        EXPECT_EQ(e.revoke, c.expected.revoke);
        EXPECT_EQ(e.scope, c.expected.scope);
        return;
    }
    try {
        (void)resolve(config);
        FAIL() << "resolved";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Config);
        EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, ResolveTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Endpoints are https; plain http only to this machine.
struct UrlCase {
    const char* url;
    const char* problem;  // a piece of the reason, or "" when usable
};

class EndpointUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(EndpointUrlTest, IsHttpsOrLoopback) {
    const UrlCase& c = GetParam();
    const std::string problem = endpointUrlProblem(c.url);
    if (*c.problem == '\0') {
        EXPECT_EQ(problem, "") << c.url;
    } else {
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.url << ": " << problem;
    }

    // The same rule for each endpoint of OUTRO, through resolve().
    Config config;
    config.provider = Provider::Other;
    config.flow = Flow::Browser;
    config.clientId = "lembrix";
    config.tokenUrl = "https://sso.escritorio.test/token";
    config.authorizeUrl = c.url;
    if (*c.problem == '\0') {
        EXPECT_EQ(resolve(config).authorize, c.url);
    } else {
        EXPECT_THROW((void)resolve(config), OAuthError) << c.url;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Urls, EndpointUrlTest,
    ::testing::Values(
        UrlCase{"https://sso.escritorio.test/authorize", ""},
        UrlCase{"HTTPS://sso.escritorio.test:8443/a?tenant=x", ""},
        UrlCase{"http://127.0.0.1:8080/authorize", ""}, UrlCase{"http://127.5.6.7/authorize", ""},
        UrlCase{"http://[::1]:8080/authorize", ""}, UrlCase{"http://LOCALHOST/authorize", ""},
        UrlCase{"http://sso.escritorio.test/authorize", "http sem TLS"},
        UrlCase{"http://127.0.0.1.nip.example/authorize", "http sem TLS"},
        UrlCase{"http://192.168.0.10/authorize", "http sem TLS"},
        UrlCase{"http://[::2]/authorize", "http sem TLS"},
        UrlCase{"ftp://sso.escritorio.test/authorize", "não é https"},
        UrlCase{"https://user:senha@sso.escritorio.test/authorize", "usuário ou senha"},
        UrlCase{"https://sso.escritorio.test/authorize#x", "fragmento"},
        UrlCase{"sso.escritorio.test/authorize", "não é uma URL completa"},
        UrlCase{"https:///authorize", "não é uma URL completa"}));

TEST(SettingWordsTest, ReadTheSettingsWordsAndWriteThemBack) {
    EXPECT_EQ(parseProvider("MICROSOFT"), Provider::Microsoft);
    EXPECT_EQ(parseProvider(" google "), Provider::Google);
    EXPECT_EQ(parseProvider("Outro"), Provider::Other);
    EXPECT_EQ(parseProvider("OTHER"), std::nullopt);
    EXPECT_EQ(parseProvider(""), std::nullopt);
    EXPECT_EQ(parseFlow("DISPOSITIVO"), Flow::Device);
    EXPECT_EQ(parseFlow("navegador"), Flow::Browser);
    EXPECT_EQ(parseFlow("APLICATIVO "), Flow::Application);
    EXPECT_EQ(parseFlow("DEVICE"), std::nullopt);
    for (Provider p : {Provider::Microsoft, Provider::Google, Provider::Other}) {
        EXPECT_EQ(parseProvider(settingWord(p)), p);
    }
    for (Flow f : {Flow::Device, Flow::Browser, Flow::Application}) {
        EXPECT_EQ(parseFlow(settingWord(f)), f);
    }
}

}  // namespace
}  // namespace lembrix::oauth
