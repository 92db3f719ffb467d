/*
 * Builds certificates for TLS tests by running the openssl command inside a private temporary
 * folder. The constructor makes the folder, a shared request config and the trusted authority.
 * Each public getter goes through signedIdentity, or for the self-signed case calls openssl req
 * directly, so a key and certificate are made only on first use and their paths are cached by name
 * in identities_. An authority is a subfolder holding the database, serial and config that openssl
 * ca needs. The destructor removes the folder with everything in it.
 */
#include "support/testca.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/childprocess.h"

namespace lembrix::testsupport {

namespace {

// Arguments for a new, unencrypted private key on the prime256v1 curve, shared by every req call
// so CA and leaf keys are of the same kind.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

// Takes head by value and appends tail to that copy, so nested calls build one flat argument list,
// e.g. joined({"a"}, {"b", "c"}) gives a, b, c.
std::vector<std::string> joined(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TestCa::TestCa() {
    // An unset or empty TMPDIR falls back to /tmp; mkdtemp then replaces the XXXXXX in the
    // string's own buffer, so pattern ends up holding the folder's real name.
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lembrix-testca-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("TestCa: cannot make a temporary folder");
    }
    folder_ = pattern;
    // A throwing constructor runs no destructor, so the folder is removed here before the
    // exception is rethrown.
    try {
        // prompt = no with a placeholder CN keeps req from asking for a subject, since every call
        // passes -subj; ca_ext applies only where -extensions ca_ext is given, that is to
        // authority certificates.
        reqConfig_ = writeFile("req.cnf",
                               "[ req ]\n"
                               "distinguished_name = dn\n"
                               "prompt = no\n"
                               "[ dn ]\n"
                               "CN = unused\n"
                               "[ ca_ext ]\n"
                               "basicConstraints = critical,CA:TRUE\n"
                               "keyUsage = critical,keyCertSign,cRLSign\n"
                               "subjectKeyIdentifier = hash\n");
        trusted_ = makeAuthority("trusted");
        caFile_ = trusted_.cert;
    } catch (...) {
        std::filesystem::remove_all(folder_);
        throw;
    }
}

TestCa::~TestCa() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// name is relative to the folder and may hold a subfolder such as trusted/index.txt, which must
// already exist; the stream is checked after writing, so a failed open and a failed write both
// throw.
std::string TestCa::writeFile(const std::string& name, const std::string& content) const {
    const std::string path = folder_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) {
        throw std::runtime_error("TestCa: cannot write " + path);
    }
    return path;
}

void TestCa::runOpenssl(const std::vector<std::string>& args) const {
    std::string output;
    // args.front() names the failing subcommand in the message, so args must not be empty; every
    // caller puts the subcommand first.
    if (ChildProcess::run(joined({"openssl"}, args), &output) != 0) {
        throw std::runtime_error("TestCa: openssl " + args.front() + " failed: " + output);
    }
}

TestCa::Authority TestCa::makeAuthority(const std::string& name) {
    Authority authority;
    authority.dir = folder_ + "/" + name;
    // Creating newcerts also creates the authority's own folder, which the writeFile calls below
    // need.
    std::filesystem::create_directories(authority.dir + "/newcerts");
    // openssl ca needs an existing database and serial file; the serial starts at hex 1000.
    writeFile(name + "/index.txt", "");
    writeFile(name + "/serial", "1000\n");
    // unique_subject = no lets the database accept a repeated subject, and any_policy only
    // requires that the request carries a commonName.
    authority.config = writeFile(name + "/ca.cnf",
                                 "[ ca ]\n"
                                 "default_ca = this_ca\n"
                                 "[ this_ca ]\n"
                                 "database = " +
                                     authority.dir +
                                     "/index.txt\n"
                                     "new_certs_dir = " +
                                     authority.dir +
                                     "/newcerts\n"
                                     "serial = " +
                                     authority.dir +
                                     "/serial\n"
                                     "default_md = sha256\n"
                                     "policy = any_policy\n"
                                     "unique_subject = no\n"
                                     "[ any_policy ]\n"
                                     "commonName = supplied\n");
    authority.cert = authority.dir + "/ca.pem";
    authority.key = authority.dir + "/ca.key";
    runOpenssl(joined({"req", "-x509", "-new"},
                      joined(kNewKey, {"-keyout", authority.key, "-out", authority.cert, "-subj",
                                       "/CN=Lembrix " + name + " test CA", "-days", "2", "-config",
                                       reqConfig_, "-extensions", "ca_ext"})));
    return authority;
}

const TlsIdentity& TestCa::signedIdentity(const std::string& name, const Authority& authority,
                                          const std::string& altNames, const std::string& startDate,
                                          const std::string& endDate) {
    // Cached by name: a later call returns the first identity even if the other arguments differ,
    // and name also sets the file names, so each kind needs its own name.
    if (const auto found = identities_.find(name); found != identities_.end()) {
        return found->second;
    }
    TlsIdentity identity{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
    const std::string request = folder_ + "/" + name + ".csr";
    runOpenssl(
        joined({"req", "-new"}, joined(kNewKey, {"-keyout", identity.keyFile, "-out", request,
                                                 "-subj", "/CN=" + name, "-config", reqConfig_})));
    const std::string extensions = writeFile(name + ".ext",
                                             "[ leaf_ext ]\n"
                                             "basicConstraints = CA:FALSE\n"
                                             "keyUsage = critical,digitalSignature\n"
                                             "extendedKeyUsage = serverAuth\n"
                                             "subjectAltName = " +
                                                 altNames + "\n");
    std::vector<std::string> validity = {"-days", "2"};
    // endDate is read only when startDate is set; with startDate empty the certificate starts now
    // and lasts two days.
    if (!startDate.empty()) {
        validity = {"-startdate", startDate, "-enddate", endDate};
    }
    // -batch signs without asking for confirmation, and -notext keeps the output file to PEM only.
    runOpenssl(joined({"ca", "-batch", "-notext", "-config", authority.config, "-cert",
                       authority.cert, "-keyfile", authority.key, "-in", request, "-out",
                       identity.certFile, "-extfile", extensions, "-extensions", "leaf_ext"},
                      validity));
    return identities_.emplace(name, identity).first->second;
}

const TlsIdentity& TestCa::localhost() {
    return signedIdentity("localhost", trusted_, "DNS:localhost,IP:127.0.0.1,IP:::1", "", "");
}

const TlsIdentity& TestCa::ipAddressOnly() {
    return signedIdentity("ip-only", trusted_, "IP:127.0.0.1,IP:::1", "", "");
}

const TlsIdentity& TestCa::wrongHost() {
    return signedIdentity("wrong-host", trusted_, "DNS:wrong.example", "", "");
}

const TlsIdentity& TestCa::expired() {
    return signedIdentity("expired", trusted_, "DNS:localhost,IP:127.0.0.1", "20200101000000Z",
                          "20200131000000Z");
}

const TlsIdentity& TestCa::notYetValid() {
    return signedIdentity("not-yet-valid", trusted_, "DNS:localhost,IP:127.0.0.1",
                          "20990101000000Z", "20990131000000Z");
}

const TlsIdentity& TestCa::untrustedCa() {
    // An empty certificate path marks the second authority as not made yet, so it is made once, on
    // first use.
    if (untrusted_.cert.empty()) {
        untrusted_ = makeAuthority("untrusted");
    }
    return signedIdentity("untrusted", untrusted_, "DNS:localhost,IP:127.0.0.1", "", "");
}

const TlsIdentity& TestCa::selfSigned() {
    const std::string name = "self-signed";
    if (const auto found = identities_.find(name); found != identities_.end()) {
        return found->second;
    }
    TlsIdentity identity{folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
    // With req -x509 no authority signs it; the subject alternative names come from -addext
    // instead of an extension file.
    runOpenssl(
        joined({"req", "-x509", "-new"},
               joined(kNewKey, {"-keyout", identity.keyFile, "-out", identity.certFile, "-subj",
                                "/CN=localhost", "-days", "2", "-config", reqConfig_, "-addext",
                                "subjectAltName=DNS:localhost,IP:127.0.0.1"})));
    return identities_.emplace(name, identity).first->second;
}

}  // namespace lembrix::testsupport
