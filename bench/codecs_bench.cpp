// Base64 throughput of our codec beside the crypto library's block functions, on a large
// buffer and on a body the size of one reminder. Prints the ours/library ratio at the end.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "textutil/codecs.h"

namespace {

using lembrix::textutil::base64Decode;
using lembrix::textutil::base64Encode;

// Fills the buffer with a xorshift generator from a fixed seed, so every run encodes the same
// bytes. The seed is nonzero, which keeps the state from sticking at zero.
std::string randomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Only the top byte of each 64-bit state becomes output, one byte per step.
        c = static_cast<char>(state >> 56);
    }
    return bytes;
}

// About 3 KB of UTF-8 reminder text: short lines, accented letters, amounts and dates.
std::string reminderBody() {
    const std::string block =
        "Prezado(a) cliente JOS\xC3\x89 DA CONCEI\xC3\x87\xC3\x83O LTDA,\r\n"
        "\r\n"
        "Lembramos que o boleto abaixo vence em 07/12/2022:\r\n"
        "  Documento: 000123/01   Valor: R$ 1.234,56   Vencimento: 07/12/2022\r\n"
        "Caso o pagamento j\xC3\xA1 tenha sido efetuado, por favor desconsidere esta "
        "mensagem.\r\n"
        "Atenciosamente, Departamento Financeiro - Com\xC3\xA9rcio de Pe\xC3\xA7"
        "as S.A.\r\n";
    // Appends whole copies of the block until there are at least 3000 bytes. The resize below then
    // cuts the last copy, so the body is exactly 3000 bytes whatever the block's length.
    std::string body;
    while (body.size() < 3000) {
        body += block;
    }
    body.resize(3000);
    return body;
}

std::string libraryEncode(const std::string& plain) {
    // Room for 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock
    // writes. For example, 3000 bytes gives 4 * 1000 + 1 = 4001, and 1 MiB gives 4 * 349526 + 1 =
    // 1398105.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(plain.data()),
                                       static_cast<int>(plain.size()));
    // The returned length leaves out the NUL, so the resize drops it.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The block decoder pads its output to whole groups; drop the bytes that stand for "=".
std::string libraryDecode(const std::string& encoded) {
    // Three bytes per 4-character group, plus 3 spare bytes.
    std::string out(3 * (encoded.size() / 4) + 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(encoded.data()),
                                 static_cast<int>(encoded.size()));
    // Each trailing '=' stands for one padding byte the block decoder still wrote. For example,
    // "QQ==" comes back as 3 bytes and ends at 1.
    for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i) {
        --length;
    }
    // A negative length, which EVP_DecodeBlock returns on bad input, becomes an empty result.
    // runCodec's check then fails.
    out.resize(static_cast<std::size_t>(length < 0 ? 0 : length));
    return out;
}

// The streaming decoder, which accepts MIME lines as our decoder does.
std::string libraryDecodeLines(const std::string& encoded) {
    std::string out(3 * (encoded.size() / 4) + 3, '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int length = 0;
    int tail = 0;
    EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                     reinterpret_cast<const unsigned char*>(encoded.data()),
                     static_cast<int>(encoded.size()));
    // Final writes after the bytes that Update produced, so the total is length + tail.
    EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + length, &tail);
    EVP_ENCODE_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(length + tail));
    return out;
}

std::string mimeLines(const std::string& oneLine) {
    std::string lines;
    // Cuts the text into 76-character lines, each ending in CRLF, with a shorter last line. For
    // example, 4000 characters make 52 full lines plus one of 48.
    for (std::size_t i = 0; i < oneLine.size(); i += 76) {
        lines += oneLine.substr(i, 76) + "\r\n";
    }
    return lines;
}

using Codec = std::function<std::string(const std::string&)>;

void runCodec(benchmark::State& state, const Codec& codec, const std::string& input,
              const std::string& expected) {
    // Each codec is checked once before timing. A wrong result marks the run as failed and skips
    // the loop. The reporter then drops it, and the ratio table leaves its pair out.
    if (codec(input) != expected) {
        state.SkipWithError("wrong output");
        return;
    }
    for (auto _ : state) {
        std::string out = codec(input);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts input bytes, so decode rates are per encoded character and encode rates are per plain
    // byte.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(input.size()));
}

// Keeps each benchmark's throughput next to the normal console output.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Keeps single runs and the median aggregate, and skips the other aggregates and
            // failed runs.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type == Run::RT_Aggregate && !median)) {
                continue;
            }
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) {
                // Keyed by benchmark name, so a later run with the same name replaces the earlier
                // value.
                bytesPerSecond[run.run_name.function_name] = rate->second.value;
            }
        }
    }
    std::map<std::string, double> bytesPerSecond;
};

struct Input {
    const char* name;
    std::string plain;
};

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Input> inputs = {{"1MiB", randomBytes(1 << 20)},
                                       {"3KB-reminder", reminderBody()}};
    const Codec ours[] = {[](const std::string& s) { return base64Encode(s); },
                          [](const std::string& s) { return base64Decode(s); }};
    const Codec library[] = {libraryEncode, libraryDecode};

    struct Pair {
        std::string label, ours, library;
    };
    std::vector<Pair> pairs;
    for (const Input& input : inputs) {
        // Our encoder's output is the expected result for both codecs, so the library's encoding
        // must match it byte for byte.
        const std::string encoded = base64Encode(input.plain);
        const std::string lines = mimeLines(encoded);
        const std::string size = input.name;
        struct Case {
            std::string op;
            const Codec& oursCodec;
            Codec libraryCodec;
            const std::string& in;
            const std::string& out;
        };
        const Case cases[] = {
            {"encode", ours[0], library[0], input.plain, encoded},
            {"decode", ours[1], library[1], encoded, input.plain},
            {"decode-76col-lines", ours[1], libraryDecodeLines, lines, input.plain},
        };
        for (const Case& c : cases) {
            // These same strings are stored in pairs and later looked up in the reporter's map, so
            // names and keys must stay identical.
            const std::string oursName = c.op + "/ours/" + size;
            const std::string libraryName = c.op + "/openssl/" + size;
            benchmark::RegisterBenchmark(oursName.c_str(), runCodec, c.oursCodec, c.in, c.out);
            benchmark::RegisterBenchmark(libraryName.c_str(), runCodec, c.libraryCodec, c.in,
                                         c.out);
            // Label as printed in the table, for example "decode 3KB-reminder".
            pairs.push_back({c.op + " " + size, oursName, libraryName});
        }
    }

    benchmark::Initialize(&argc, argv);
    // Flags left over that the benchmark library did not take end the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-34s %12s %12s %8s\n", "Base64", "ours MB/s", "OpenSSL MB/s", "ratio");
    for (const Pair& pair : pairs) {
        const auto o = reporter.bytesPerSecond.find(pair.ours);
        const auto l = reporter.bytesPerSecond.find(pair.library);
        // Pairs where either side has no recorded rate, because it was filtered or failed, get no
        // table row.
        if (o == reporter.bytesPerSecond.end() || l == reporter.bytesPerSecond.end()) {
            continue;
        }
        // Rates are divided by 1e6 for MB/s. A ratio above 1 means ours is faster. For example,
        // 1500e6 over 1000e6 prints 1.50.
        std::printf("%-34s %12.0f %12.0f %8.2f\n", pair.label.c_str(), o->second / 1e6,
                    l->second / 1e6, o->second / l->second);
    }
    return 0;
}
