// Wire format of messages and frames, byte for byte, and the buffer rules.
#include "farmtalk_testutil.h"

#include <gmock/gmock.h>

using namespace vantorell;
using namespace fttest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Takes two hex digits per output byte and stops at the terminator, so a lone digit at the end is
// dropped. unhex("0706") gives the two bytes 7 and 6.
std::string unhex(const char *hex) {
    std::string out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// Splits "N:data" at the front of the wire; returns data and advances.
std::string takeFrame(std::string_view &wire) {
    // The caller must pass a view that starts at a frame boundary and holds the whole frame. For
    // "48:" the colon is at 2, so 48 bytes are copied from offset 3 and the view then moves on by
    // 51. The result is a copy and does not depend on the wire staying alive.
    const size_t colon = wire.find(':');
    const size_t n = std::stoul(std::string(wire.substr(0, colon)));
    std::string data(wire.substr(colon + 1, n));
    wire.remove_prefix(colon + 1 + n);
    return data;
}

}  // namespace

// Each message is "1:7" plus "4:ping", 9 bytes, so 7 pad bytes in front make one block. Descriptor
// -1 means no socket is involved: send() leaves its bytes in outgoing, where the test reads them.
TEST(FarmFraming, PingFramesAreByteExact) {
    FarmConnection c(-1, {});
    c.setupSender(Key);
    c.send({"7", "ping"});
    c.send({"8", "ping"});
    const std::string wire(c.outgoing.memoryView());
    // 3 + 32 bytes for the first frame, 3 + 16 for the next.
    ASSERT_EQ(wire.size(), 35u + 19u);
    ASSERT_EQ(wire.substr(0, 3), "32:");
    ASSERT_EQ(wire.substr(35, 3), "16:");

    // Offsets follow from the frame sizes: the vector is at 3 to 18 and the first block at 19 to
    // 34. The second frame begins at 35, and its block follows the three prefix bytes at 38.
    const std::string iv = wire.substr(3, 16);
    const std::string cipher = wire.substr(19, 16) + wire.substr(38, 16);
    // One continuous chain from the vector.
    const std::string plain = referenceCbc(false, Key, iv, cipher);
    EXPECT_EQ(plain.substr(0, 16), unhex("07060504030201") + "1:74:ping");
    EXPECT_EQ(plain.substr(16), unhex("07060504030201") + "1:84:ping");
}

// When the fields already end on a block boundary the pad is a whole block, not nothing, so a
// receiver can rely on a pad being there. The frame is 16 bytes of vector, 16 of pad and 16 of
// fields, hence 48.
TEST(FarmFraming, FieldsOfWholeBlocksGetAFullPad) {
    FarmConnection c(-1, {});
    c.setupSender(Key);
    c.send({"1234567890123"});  // "13:1234567890123" is 16 bytes
    std::string_view wire = c.outgoing.memoryView();
    ASSERT_EQ(wire.substr(0, 3), "48:");
    const std::string data = takeFrame(wire);
    const std::string plain = referenceCbc(false, Key, data.substr(0, 16), data.substr(16));
    EXPECT_EQ(plain, std::string(FarmCryptor::padding()) + "13:1234567890123");
    EXPECT_EQ(FarmCryptor::padding(), unhex("100f0e0d0c0b0a090807060504030201"));
}

TEST(FarmFraming, EmptyFieldsAndRawBytesGoUnchanged) {
    // The explicit length matters because the first byte is zero; building the string from the
    // bare literal would stop there and give an empty string.
    const std::string bytes("\x00\xff\x80 binary", 10);
    const std::string wire = wireOf({{"", Field::bytes(bytes), Field::view("view"), "\xc3\xa9t\xc3\xa9"}});
    std::string_view w = wire;
    const std::string data = takeFrame(w);
    const std::string plain = referenceCbc(false, Key, data.substr(0, 16), data.substr(16));
    // Prefixes count bytes, not characters: the last field shows three characters but is 5 bytes
    // in UTF-8. An empty field still takes its "0:". The fields come to 28 bytes, so the pad is 4.
    const std::string fields = "0:10:" + bytes + "4:view5:\xc3\xa9t\xc3\xa9";
    EXPECT_EQ(plain, padded(fields));
}

// The pad may be handed over longer than needed, because encrypt() cuts the front of the region
// down to whole blocks. Here 25 % 16 = 9 bytes go, and the output is the 16-byte vector plus one
// block.
TEST(FarmFraming, EncryptDropsSurplusPadBytes) {
    FarmCryptor cryptor(Key);
    std::string region = std::string(FarmCryptor::padding()).substr(0, 9) + "0123456789abcdef";  // 25 bytes
    const std::string out = cryptor.encrypt(region);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(referenceCbc(false, Key, out.substr(0, 16), out.substr(16)), "0123456789abcdef");
    // Later calls carry no vector and continue the chain.
    const std::string next = cryptor.encrypt(std::string(16, 'x'));
    ASSERT_EQ(next.size(), 16u);
    // CBC chains each block to the one before, so the second output is decrypted together with the
    // first, starting from the first vector, and the first block is then cut off.
    EXPECT_EQ(referenceCbc(false, Key, out.substr(0, 16), out.substr(16) + next).substr(16), std::string(16, 'x'));
}

// Whether a field arrives raw depends on the command in field 1 and on the position: field 2 for
// filewrite, field 3 for corralwrite2. The third message has the word filewrite in field 2, where
// it is not a command. The fourth ends before its raw position, which must be accepted.
TEST(FarmFraming, RawFieldsOnlyInTheirPlaces) {
    const std::string data("\xff\xfe\x00\x01 not utf-8", 14);
    const std::string wire = wireOf({{"0", "filewrite", Field::bytes(data), "job/out.exr"},
                                     {"1", "corralwrite2", "scene.mb", Field::bytes(data), "gzip"},
                                     {"2", "note", "filewrite", "plain"},
                                     {"3", "filewrite"}});
    FarmConnection r(-1, {}, {}, Key);
    r.incoming.putBytes(wire);
    r.takeMessages();
    ASSERT_EQ(r.message_list.size(), 4u);

    const Message &fw = r.message_list[0];
    ASSERT_EQ(fw.size(), 4u);
    EXPECT_TRUE(fw[2].isRaw());
    EXPECT_EQ(fw[2].data(), data);
    EXPECT_TRUE(fw[3].isText());
    EXPECT_EQ(fw[3], "job/out.exr");

    const Message &cw = r.message_list[1];
    ASSERT_EQ(cw.size(), 5u);
    EXPECT_TRUE(cw[2].isText());
    EXPECT_TRUE(cw[3].isRaw());
    EXPECT_EQ(cw[3].data(), data);
    EXPECT_TRUE(cw[4].isText());

    const Message &note = r.message_list[2];
    EXPECT_THAT(texts(note), ElementsAre("2", "note", "filewrite", "plain"));
    EXPECT_TRUE(note[3].isText());
    EXPECT_THAT(texts(r.message_list[3]), ElementsAre("3", "filewrite"));
}

TEST(FarmFraming, FilewriteWordElsewhereKeepsTextDecoding) {
    // Not in the raw position, so the bytes must be UTF-8 and are refused.
    const std::string wire = wireOf({{"2", "note", "filewrite", Field::bytes("\xff")}});
    // The sender lets the byte 0xff through because Field::bytes does not demand UTF-8, so the
    // refusal has to come from the receiving side.
    FarmConnection r(-1, {}, {}, Key);
    r.incoming.putBytes(wire);
    try {
        r.takeMessages();
        FAIL() << "not refused";
    } catch (const FarmTalkError &e) {
        EXPECT_THAT(e.message(), HasSubstr("not valid UTF-8"));
    }
}

TEST(FarmFraming, TwoMessagesInOneBufferComeOutInTurn) {
    const std::string wire = wireOf({{"0", "hi"}, {"1", "ping"}});
    FarmBuffer b;
    // A bare FarmBuffer has no key of its own, so the test supplies the cryptor. One cryptor must
    // serve both messages, since the second frame has no vector and continues the chain of the
    // first.
    b.cryptor = std::make_unique<FarmCryptor>(Key);
    b.putBytes(wire);
    auto first = b.getMsgAsList();
    auto second = b.getMsgAsList();
    ASSERT_TRUE(first && second);
    EXPECT_THAT(texts(*first), ElementsAre("0", "hi"));
    EXPECT_THAT(texts(*second), ElementsAre("1", "ping"));
    EXPECT_FALSE(b.getMsgAsList());
    EXPECT_EQ(b.len(), 0u);
    // Once the last byte is consumed, start goes back to the front, so the whole store is free for
    // the next append.
    EXPECT_EQ(b.start, 0u);
}

TEST(FarmFraming, HalfAFrameWaitsWithAGrowHint) {
    const std::string wire = wireOf({{"0", "corralwrite2", "f", Field::bytes(std::string(5000, 'd')), "raw"}});
    FarmBuffer b;
    b.cryptor = std::make_unique<FarmCryptor>(Key);
    // The fields take 5031 bytes, the pad 9 and the vector 16, so the frame is "5056:" plus 5056
    // bytes, 5061 in all. Half is 2530, which leaves a hint of 2531.
    const size_t half = wire.size() / 2;
    b.putBytes(wire.substr(0, half));
    EXPECT_FALSE(b.getMsgAsList());
    ASSERT_TRUE(b.grow_hint);
    EXPECT_EQ(*b.grow_hint, wire.size() - half);

    // The next append makes room for everything missing and more.
    size_t offered = 0;
    // The callback gets the free space and returns how many bytes it wrote. Returning 0 adds
    // nothing, so the half frame stays intact while the test looks at the space offered.
    b.append([&](char *, size_t space) {
        offered = space;
        return size_t(0);
    });
    EXPECT_GE(offered, wire.size() - half + 16);
    b.putBytes(wire.substr(half));
    auto m = b.getMsgAsList();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[3].data(), std::string(5000, 'd'));
    EXPECT_FALSE(b.grow_hint);
}

// Without a colon the number may still grow, so "1234" is neither a length nor an error. No size
// is known yet, hence no grow hint, and the digits must stay in the buffer.
TEST(FarmFraming, DigitsAtTheEndWaitForMore) {
    FarmBuffer b;
    b.cryptor = std::make_unique<FarmCryptor>(Key);
    b.putBytes("1234");
    EXPECT_FALSE(b.getMsg());
    EXPECT_FALSE(b.grow_hint);
    EXPECT_EQ(b.len(), 4u);
}

TEST(FarmBufferRules, AccommodateGrowsExactlyAndCompacts) {
    FarmBuffer b;
    EXPECT_EQ(b.capacity(), InitialBufferSize);
    b.putBytes(std::string(100, 'a'));
    b.removeLeadingBytes(90);
    EXPECT_EQ(b.start, 90u);
    // 10 live + 100 fits in 128: moved to the front, no new store.
    b.accommodate(100);
    EXPECT_EQ(b.capacity(), 128u);
    EXPECT_EQ(b.start, 0u);
    EXPECT_EQ(b.memoryView(), std::string(10, 'a'));
    // 10 live + 200 does not: exactly 210.
    b.accommodate(200);
    EXPECT_EQ(b.capacity(), 210u);
    EXPECT_TRUE(b.startswith("aaaa"));
    EXPECT_FALSE(b.startswith(std::string(11, 'a')));
    // Removing more than is live empties the buffer instead of moving start past end, and both
    // positions return to 0.
    b.removeLeadingBytes(1000);
    EXPECT_EQ(b.start, 0u);
    EXPECT_EQ(b.end, 0u);
    // With nothing live, shrink() goes from 210 back to the initial size, not to zero.
    b.shrink();
    EXPECT_EQ(b.capacity(), 128u);
}

// The 1000 live bytes exceed the initial 128, so the store shrinks to exactly what is live, and
// those bytes must be carried over from offset 4000.
TEST(FarmBufferRules, ShrinkKeepsWhatIsLive) {
    FarmBuffer b;
    b.putBytes(std::string(5000, 'x'));
    b.removeLeadingBytes(4000);
    b.shrink();
    EXPECT_EQ(b.capacity(), 1000u);
    EXPECT_EQ(b.memoryView(), std::string(1000, 'x'));
}

// ---- bad input -------------------------------------------------------------------

namespace {

struct BadInput {
    // Also becomes the suffix of the test name, so it must be unique and made of letters, digits
    // and underscores.
    const char *name;
    // A function rather than a string, so encryption and key loading run inside the test that
    // needs them.
    std::function<std::string()> wire;
    std::string expected;  // part of the failure text
};

// The first byte announces a pad of 5, but the run ends in 2 where 1 is due. Five pad bytes and 11
// more fill one block exactly, so the length checks pass and the pad check is reached.
std::string wrongPadFrame() { return firstFrame(std::string("\x05\x04\x03\x02\x02") + "1:74:pingab"); }

std::string keyExchange(const std::string &text) { return keyExchangeFrame(text); }

// GoogleTest finds this by argument lookup, so it must stay in the namespace of BadInput. Failure
// output then shows the name instead of a dump of the object.
void PrintTo(const BadInput &input, std::ostream *os) { *os << input.name; }

}  // namespace

class FarmBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(FarmBadInput, FailsWithItsText) {
    // The connection has both a decoder and a preset key, so one setup serves the key exchange
    // cases and the encrypted frames.
    FarmConnection r(-1, {"127.0.0.1", 1}, farmDecoder(), Key);
    r.incoming.putBytes(GetParam().wire());
    try {
        // Two rounds: a failure must not hide behind a wait for more bytes.
        r.takeMessages();
        r.takeMessages();
        FAIL() << "accepted " << GetParam().name;
    } catch (const FarmTalkError &e) {
        EXPECT_THAT(e.what(), HasSubstr("FarmTalk error: "));
        EXPECT_THAT(e.message(), HasSubstr(GetParam().expected)) << GetParam().name;
    }
}

// The expected texts also fix the order of checks: 5 bytes are no whole block either, yet the
// complaint is about the vector. Twenty digits fail even without a colon, while four would wait. A
// field cut short inside a decrypted message is an error, not a wait, since its frame is already
// complete. Field numbers in the texts count from 0.
INSTANTIATE_TEST_SUITE_P(
    Wire, FarmBadInput,
    ::testing::Values(
        BadInput{"letter_in_prefix", [] { return std::string("3a:xxxxxxxxxxxxxxx"); },
                 "Invalid message prefix: 33613a787878787878787878"},
        BadInput{"no_digits", [] { return std::string(":abc"); }, "Invalid message prefix: 3a616263"},
        BadInput{"twenty_digits", [] { return std::string("12345678901234567890"); }, "Invalid message prefix: "},
        BadInput{"twenty_digits_colon", [] { return std::string("12345678901234567890:x"); },
                 "Invalid message prefix: "},
        BadInput{"huge_length", [] { return std::string("9999999999:x"); }, "larger than the limit"},
        BadInput{"not_whole_blocks", [] { return "33:" + std::string(33, 'a'); }, "not a whole number of 16-byte blocks"},
        BadInput{"too_short_for_iv", [] { return "5:" + std::string(5, 'a'); }, "too short to hold the initialisation vector"},
        BadInput{"only_an_iv", [] { return "16:" + std::string(16, 'a'); }, "Received an empty message"},
        BadInput{"pad_not_counting_down", wrongPadFrame, "Invalid pad bytes"},
        BadInput{"pad_over_16", [] { return firstFrame(std::string(16, '\x11')); }, "Invalid pad bytes"},
        BadInput{"pad_zero", [] { return firstFrame(std::string(16, '\x00')); }, "Invalid pad bytes"},
        BadInput{"text_not_utf8", [] { return firstFrame(padded("1:72:\xc0\xaf")); }, "Field 1 of a received message is not valid UTF-8"},
        BadInput{"surrogate_not_utf8", [] { return firstFrame(padded("3:\xed\xa0\x80")); }, "not valid UTF-8"},
        BadInput{"field_prefix_letter", [] { return firstFrame(padded("1:7x:ping")); }, "Invalid message prefix: 783a70696e67"},
        BadInput{"field_prefix_incomplete", [] { return firstFrame(padded("1:74")); },
                 "Incomplete message received, first few bytes are: b'4'"},
        BadInput{"field_too_long", [] { return firstFrame(padded("1:79:ping")); },
                 "Incomplete message received, first few bytes are: b'9:ping'"},
        BadInput{"field_twenty_digits", [] { return firstFrame(padded("99999999999999999999:x")); },
                 "Invalid message prefix: "},
        BadInput{"key_not_base64", [] { return keyExchange(std::string(684, '!')); },
                 "Unable to base64 decode incoming AES key of 684 bytes: "},
        BadInput{"key_base64_bad_length", [] { return keyExchange("QUJD="); },
                 "Unable to base64 decode incoming AES key of 5 bytes: "},
        BadInput{"key_base64_with_newline", [] { return keyExchange("QUJD\nQUJD"); },
                 "Unable to base64 decode incoming AES key of 9 bytes"},
        BadInput{"key_not_rsa", [] { return keyExchange(base64_encode(std::string(512, 'z'))); },
                 "Unable to RSA decrypt incoming AES key of 512 bytes: "},
        BadInput{"key_wrong_size",
                 [] {
                     // The public half comes from the farm's own key, so RSA decryption succeeds
                     // and the 16-byte result gets as far as the size check.
                     const auto pub = RsaPublicKey::fromPem(farmKey().publicKeyPem());
                     return keyExchange(encrypted_key_text(pub, std::string(16, 'k')));
                 },
                 "Initial key exchanged was 16 bytes; expecting 32"}),
    [](const auto &info) { return std::string(info.param.name); });

// The preset key does not stand in for a decoder: an exchanged key is still refused. "QUJD" is
// valid base64, so the encoding is not what fails.
TEST(FarmBadInputExtra, NoDecoderForAnExchangedKey) {
    FarmConnection r(-1, {}, {}, Key);
    r.incoming.putBytes(keyExchange("QUJD"));
    try {
        r.takeMessages();
        FAIL();
    } catch (const FarmTalkError &e) {
        EXPECT_EQ(e.message(), "Received an encrypted AES key, but no decoder present");
        EXPECT_EQ(std::string(e.what()), "FarmTalk error: Received an encrypted AES key, but no decoder present");
    }
}

TEST(FarmBadInputExtra, KeysMustBe32Bytes) {
    FarmConnection agent(-1, {});
    EXPECT_THROW(agent.setupSender(std::string(16, 'k')), FarmTalkError);
    // The two sides report a bad key at different times: setupSender() throws at once, while this
    // constructor accepts 31 bytes and the error appears when the first frame is taken.
    FarmConnection farm(-1, {}, {}, std::string(31, 'k'));
    farm.incoming.putBytes(wireOf({{"0", "ping"}}));
    EXPECT_THROW(farm.takeMessages(), FarmTalkError);
}

TEST(FarmFraming, HeldRawFieldsSurviveLaterMessages) {
    // Plaintext memory is reused only once nobody holds a message's fields.
    std::vector<Message> sent;
    // Each message is filled with its own letter, a to h, so memory reused too early would show up
    // as a wrong letter in the kept field.
    for (int i = 0; i < 8; ++i)
        sent.push_back({std::to_string(i), "filewrite", Field::bytes(std::string(4096, char('a' + i))), "f"});
    const std::string wire = wireOf(sent);
    FarmBuffer b;
    b.cryptor = std::make_unique<FarmCryptor>(Key);
    b.putBytes(wire);
    const Message kept = *b.getMsgAsList();
    for (int i = 1; i < 8; ++i) {
        // Goes out of scope on each round, which frees its plaintext memory for the next message
        // while kept still holds the first.
        const Message dropped = *b.getMsgAsList();
        EXPECT_EQ(dropped[2].data(), std::string(4096, char('a' + i)));
    }
    EXPECT_EQ(kept[2].data(), std::string(4096, 'a'));
}
