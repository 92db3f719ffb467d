// One of the processes of the refresh race test: takes an access token from a token file of the
// test authorization server's device client once the go file appears.
//
//   oauth_refresh_helper TOKEN_FILE SERVER_ENV GO_FILE
//
// Prints "READY" when set up, then "TOKEN <access token>" (exit 0) or "ERROR <message>" (1).

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "oauth/accesstokens.h"
#include "oauth/oautherror.h"

int main(int argc, char* argv[]) {
    QCoreApplication application(argc, argv);
    if (argc != 4) {
        std::cerr << "usage: oauth_refresh_helper TOKEN_FILE SERVER_ENV GO_FILE\n";
        return 2;
    }
    std::map<std::string, std::string> env;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
        if (const auto eq = line.find('='); eq != std::string::npos) {
            env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    using namespace lembrix::oauth;
    try {
        Config config;
        config.provider = Provider::Other;
        config.flow = Flow::Device;
        config.clientId = env.at("LEMBRIX_OAUTH_DEVICE_CLIENT");
        config.tokenUrl = env.at("LEMBRIX_OAUTH_TOKEN_URL");
        config.deviceUrl = env.at("LEMBRIX_OAUTH_DEVICE_URL");
        FileTokenStore store{std::filesystem::path(argv[1])};
        AccessTokens tokens(config, store);
        std::cout << "READY" << std::endl;
        for (int i = 0; i < 6000 && !std::filesystem::exists(argv[3]); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const std::string token = tokens.accessToken();
        std::cout << "TOKEN " << token << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cout << "ERROR " << error.what() << std::endl;
        return 1;
    }
}
