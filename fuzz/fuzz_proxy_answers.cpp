// Fuzz target: a proxy's answers (HTTP CONNECT heads, SOCKS5 method, authentication and connect replies) as they arrive.
#include "fuzzcheck.h"
#include "httpconnectcodec.h"
#include "socks5codec.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

// An answer, once whole, stays the same whatever follows it, and lies within the bytes read.
template <typename Answer, typename Parse>
void checkPrefixes(const QByteArray &bytes, Parse parse, int (*length)(const Answer &), int (*value)(const Answer &))
{
    // whole turns true at the first prefix that parses Complete, and first keeps that answer;
    // every longer prefix must then report the same length and value. For example, if five bytes
    // already complete an answer of length 5, prefixes of six, seven or more bytes must still
    // report length 5.
    bool whole = false;
    Answer first;
    for (qsizetype n = 0; n <= bytes.size(); ++n) {
        const QByteArray seen = bytes.left(n);
        const Answer answer = parse(seen);
        if (whole) {
            fuzzCheck(answer.result == Answer::Complete && length(answer) == length(first) && value(answer) == value(first),
                      "a whole answer stays the same as bytes follow", seen);
            continue;
        }
        if (answer.result == Answer::Complete) {
            fuzzCheck(length(answer) > 0 && length(answer) <= n, "a whole answer lies within the bytes read", seen);
            whole = true;
            first = answer;
        } else if (answer.result == Answer::Invalid) {
            // The walk stops at the first Invalid prefix, and the full input must parse Invalid
            // too, so that no later bytes turn a bad start into a good answer.
            fuzzCheck(parse(bytes).result == Answer::Invalid, "an invalid start stays invalid", bytes);
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // The first input byte picks the parser as its value mod 4: a byte of 6 gives 2, the
    // authentication reply. Every byte after it is the proxy's answer.
    const uint8_t which = input.ConsumeIntegral<uint8_t>() % 4;
    const std::vector<char> rest = input.ConsumeRemainingBytes<char>();
    const QByteArray bytes(rest.data(), qsizetype(rest.size()));

    using Http = HttpConnectCodec::Answer;
    using Socks = Socks5Codec::Answer;
    switch (which) {
    case 0: {
        // An HTTP answer is measured by its head length and compared by its status code.
        checkPrefixes<Http>(bytes, HttpConnectCodec::parse, [](const Http &a) { return a.headLength; }, [](const Http &a) { return a.status; });
        const Http answer = HttpConnectCodec::parse(bytes);
        if (answer.result == Http::Complete) {
            // Beyond the prefix checks, a complete head must fit MAX_HEAD, carry a status of three
            // digits, and have a reason made only of printable ASCII.
            fuzzCheck(answer.headLength <= HttpConnectCodec::MAX_HEAD && answer.status >= 100 && answer.status <= 999, "a head within bounds",
                      bytes);
            for (const QChar c : answer.reason)
                fuzzCheck(c.unicode() >= 0x20 && c.unicode() < 0x7F, "the reason is printable", answer.reason.toLatin1());
        }
        break;
    }
    // Each SOCKS5 parser is measured by length and compared by value.
    case 1: checkPrefixes<Socks>(bytes, Socks5Codec::parseMethod, [](const Socks &a) { return a.length; }, [](const Socks &a) { return a.value; }); break;
    case 2: checkPrefixes<Socks>(bytes, Socks5Codec::parseAuthentication, [](const Socks &a) { return a.length; }, [](const Socks &a) { return a.value; }); break;
    default: checkPrefixes<Socks>(bytes, Socks5Codec::parseReply, [](const Socks &a) { return a.length; }, [](const Socks &a) { return a.value; }); break;
    }
    return 0;
}
