// libFuzzer target over FarmTalk's receive path: the key exchange, frame
// lengths, decryption and pad, the field split and the engine's collation.
//
// The first input byte picks how the rest is used:
//   0  raw wire bytes, fed in pieces to a receiving connection
//   1  a first frame whose plaintext (pad included) is the input, whole blocks
//   2  a first frame with a correct pad in front of the input as the fields
//   3  a key-exchange frame with the input as its text, then raw wire bytes
//   4  round trip: the input cut into fields, sent and received again
// Anything but a FarmTalkError escaping, a crash, or a round trip that
// changes the fields is a finding.
#include "FarmTalkFuzz.h"

#include "farmtalk/FarmTalk.h"
#include "farmtalk/Crypt2.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace vantorell;

namespace farmtalkfuzz {

const std::string Key = "fuzzing-static-link-key-32bytes!";

namespace {

const RsaPrivateKey &privateKey() {
    // Small, so that the decryption of a fuzzed key costs little; the code
    // path is the same as with the farm's 4096-bit key.
    static const RsaPrivateKey key = RsaPrivateKey::generate(1024);
    return key;
}

KeyDecoder decoder() {
    return [](std::string_view data) { return privateKey().decrypt(data); };
}

std::string cipherFrame(const std::string &plain) {
    const std::string iv(16, '\x5a');
    AES256 aes(Key, iv);
    const std::string data = iv + aes.encrypt(plain);
    return std::to_string(data.size()) + ":" + data;
}

// Feeds the wire to a receiving connection in pieces whose sizes come from
// the wire itself, then hands what it parsed to an engine.
void receive(const std::string &wire, bool withDecoder) {
    FarmConnection c(-1, {"127.0.0.1", 1}, withDecoder ? decoder() : KeyDecoder{}, Key);
    size_t pos = 0;
    size_t step = wire.empty() ? 1 : size_t(static_cast<unsigned char>(wire[0])) % 97 + 1;
    while (pos < wire.size()) {
        const size_t n = std::min(step, wire.size() - pos);
        c.incoming.putBytes(std::string_view(wire).substr(pos, n));
        pos += n;
        c.takeMessages();
        step = step * 3 + 1;
    }
    FarmTalk engine([](std::string_view) {});
    auto owned = std::make_unique<FarmConnection>(-1, Address{"127.0.0.1", 1}, KeyDecoder{}, Key);
    owned->message_list = std::move(c.message_list);
    engine.add_connection(std::move(owned));
    for (const Message &m : engine.incoming_messages()) {
        (void)debugFields(m);
        (void)listForm(m);
    }
    engine.dump();
}

void roundTrip(const std::string &input) {
    // Fields separated by 0xff; each field's first byte says raw or text.
    Message fields;
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || static_cast<unsigned char>(input[i]) == 0xff) {
            fields.push_back(Field::bytes(input.substr(start, i - start)));
            start = i + 1;
        }
    }
    FarmConnection out(-1, {});
    out.setupSender(Key);
    out.send(fields);
    out.send(fields);
    FarmConnection in(-1, {}, {}, Key);
    in.incoming.putBytes(out.outgoing.memoryView());
    try {
        in.takeMessages();
    } catch (const FarmTalkError &e) {
        // Only text that is not UTF-8 may be refused.
        if (e.message().find("not valid UTF-8") == std::string::npos) {
            std::fprintf(stderr, "round trip refused: %s\n", e.what());
            std::abort();
        }
        return;
    }
    if (in.message_list.size() != 2) std::abort();
    for (const Message &got : in.message_list) {
        if (got.size() != fields.size()) std::abort();
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].data() != fields[i].data()) std::abort();
    }
}

}  // namespace

int fuzzOne(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    try {
        switch (data[0] % 5) {
        case 0:
            receive(input, true);
            break;
        case 1:
            receive(cipherFrame(input.substr(0, input.size() / 16 * 16)), false);
            break;
        case 2: {
            const size_t pad = 16 - input.size() % 16;
            std::string plain;
            for (size_t i = pad; i >= 1; --i) plain.push_back(char(i));
            receive(cipherFrame(plain + input), false);
            break;
        }
        case 3: {
            const size_t cut = input.find('\n');
            const std::string text = input.substr(0, cut);
            const std::string rest = cut == std::string::npos ? std::string() : input.substr(cut + 1);
            receive(keyExchangeFrame(text) + rest, true);
            break;
        }
        case 4:
            roundTrip(input);
            break;
        }
    } catch (const FarmTalkError &) {
        // The expected way to refuse bad input.
    }
    return 0;
}

}  // namespace farmtalkfuzz
