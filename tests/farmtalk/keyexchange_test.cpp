// AES-256-CBC chains, Base64, RSA and both ends of the key exchange.
#include "farmtalk_testutil.h"

#include <gmock/gmock.h>

using namespace vantorell;
using namespace fttest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The cuts fall in different places in the two directions, 16 then 48 bytes when encrypting and 48
// then 16 when decrypting. Each object must therefore carry its last cipher block into the next
// call; starting again from the vector would make the second part differ from the reference.
TEST(Aes256, ChainContinuesAcrossCalls) {
    const std::string iv(16, '\x07');
    AES256 a(Key, iv);
    const std::string plain(64, 'p');
    std::string joined = a.encrypt(plain.substr(0, 16));
    joined += a.encrypt(plain.substr(16));
    EXPECT_EQ(joined, referenceCbc(true, Key, iv, plain));
    AES256 b(Key, iv);
    std::string back = b.decrypt(joined.substr(0, 48));
    back += b.decrypt(joined.substr(48));
    EXPECT_EQ(back, plain);
    // The object still reports the vector it started with after 64 bytes have gone through, not
    // the block the chain has reached.
    EXPECT_EQ(a.get_IV(), iv);
}

// The key sizes tried lie one byte either side of the 32 that AES-256 needs, and the data sizes
// one byte either side of the 16-byte block. encrypt does not pad, so its callers must bring whole
// blocks.
TEST(Aes256, RefusesWrongSizesAndDrawsFreshVectors) {
    EXPECT_THROW(AES256(std::string(31, 'k')), CryptError);
    EXPECT_THROW(AES256(std::string(33, 'k')), CryptError);
    EXPECT_THROW(AES256(Key, std::string_view("short")), CryptError);
    AES256 a(Key), b(Key);
    EXPECT_EQ(a.get_IV().size(), 16u);
    EXPECT_NE(a.get_IV(), b.get_IV());
    EXPECT_THROW(a.encrypt(std::string(17, 'x')), CryptError);
    EXPECT_THROW(a.decrypt(std::string(15, 'x')), CryptError);
}

TEST(Base64, StrictDecoding) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    const std::vector<Case> cases = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg=", std::nullopt},      // length
        {"Zg", std::nullopt},       // unpadded
        {"Zm9v\n", std::nullopt},   // line break
        {"Zm 9v", std::nullopt},    // blank
        {"Z===", std::nullopt},     // too much padding
        {"Zg==Zg==", std::nullopt}, // padding inside
        {"Zh==", std::nullopt},     // stray bits
        {"Zm-v", std::nullopt},     // URL alphabet
    };
    for (const auto &c : cases) {
        std::string why;
        // An empty text is a valid input that decodes to an empty string, which is why the result
        // is an optional: a refusal has to differ from "nothing in it".
        EXPECT_EQ(base64_decode(c.text, &why), c.decoded) << c.text;
        if (!c.decoded) {
            EXPECT_FALSE(why.empty());
        }
    }
    // 1000 bytes are 333 groups of three and one byte over, so the round trip also covers a text
    // that ends in two padding signs.
    const std::string all = random_bytes(1000);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(RsaKeys, PemRoundTripAndPkcs1) {
    const RsaPrivateKey &priv = farmKey();
    EXPECT_EQ(priv.bits(), 4096);
    const RsaPublicKey pub = RsaPublicKey::fromPem(priv.publicKeyPem());
    const std::string key = new_conversation_key();
    const std::string wrapped = pub.encrypt(key);
    // A 4096-bit modulus gives 4096 / 8 = 512 bytes of cipher text, however short the wrapped key
    // is.
    EXPECT_EQ(wrapped.size(), 512u);
    // PKCS#1 v1.5 padding is random: two wraps differ, both unwrap.
    EXPECT_NE(pub.encrypt(key), wrapped);
    EXPECT_EQ(priv.decrypt(wrapped), key);
    EXPECT_EQ(RsaPrivateKey::fromPem(priv.privateKeyPem()).decrypt(wrapped), key);
    EXPECT_THROW(RsaPublicKey::fromPem("-----BEGIN PUBLIC KEY-----\nnonsense\n-----END PUBLIC KEY-----\n"), CryptError);
    // The input has the right length, so the refusal has to come from decrypting it and not from a
    // size check.
    EXPECT_THROW(priv.decrypt(std::string(512, 'x')), CryptError);
}

TEST(KeyExchange, ConversationKeyFrameComesFirst) {
    const RsaPublicKey pub = RsaPublicKey::fromPem(farmKey().publicKeyPem());
    const std::string key = new_conversation_key();
    FarmConnection agent(-1, {});
    agent.setupSender(key, encrypted_key_text(pub, key));
    agent.send({"0", "iam", "guid-host", "False", "4.11"});
    const std::string wire(agent.outgoing.memoryView());
    // The 512 wrapped bytes become 4 * 171 = 684 Base64 characters, behind a prefix of eight
    // digits and a colon. The assertion stops the test before the cuts below run on a wire that is
    // too short.
    ASSERT_GT(wire.size(), 9u + 684u);
    EXPECT_EQ(wire.substr(0, 9), "00000684:");
    const std::string text = wire.substr(9, 684);
    // 512 leaves a remainder of 2 when divided by 3, so the last Base64 group ends in one padding
    // sign.
    EXPECT_EQ(text.back(), '=');
    EXPECT_EQ(farmKey().decrypt(*base64_decode(text)), key);

    // Then the first message frame, whose data starts with the vector.
    const std::string rest = wire.substr(9 + 684);
    const size_t colon = rest.find(':');
    const std::string data = rest.substr(colon + 1);
    // The length in front of a message frame counts the 16-byte vector together with the cipher
    // text.
    ASSERT_EQ(std::to_string(data.size()), rest.substr(0, colon));
    const std::string plain = referenceCbc(false, key, data.substr(0, 16), data.substr(16));
    // Each field is written as its length, a colon and its text with nothing between fields, so
    // "0" and "iam" run together as 1:03:iam.
    EXPECT_EQ(plain, padded("1:03:iam9:guid-host5:False4:4.11"));

    // The farm's side recovers the key and the message.
    FarmConnection farm(-1, {}, farmDecoder(), Key);
    farm.incoming.putBytes(wire);
    farm.takeMessages();
    EXPECT_TRUE(farm.used_public_key);
    // This connection was built with the static key, yet it must end up with the conversation key
    // taken from the first frame.
    EXPECT_EQ(farm.aeskey, key);
    ASSERT_EQ(farm.message_list.size(), 1u);
    EXPECT_THAT(texts(farm.message_list[0]), ElementsAre("0", "iam", "guid-host", "False", "4.11"));
}

// With the static key no key frame goes first, so the receiving side has to tell the two kinds of
// stream apart by their opening bytes: "00000684:" in the one case, a plain message length in the
// other.
TEST(KeyExchange, StaticKeyStreamStartsWithTheMessage) {
    FarmConnection agent(-1, {});
    agent.setupSender(Key);
    agent.send({"0", "ping"});
    const std::string wire(agent.outgoing.memoryView());
    // The fields make 1:04:ping, 9 bytes, which padding brings to one block of 16. With the
    // 16-byte vector in front that gives 32.
    EXPECT_EQ(wire.substr(0, 3), "32:");

    FarmConnection farm(-1, {}, farmDecoder(), Key);
    farm.incoming.putBytes(wire);
    farm.takeMessages();
    EXPECT_FALSE(farm.used_public_key);
    EXPECT_EQ(farm.aeskey, Key);
    ASSERT_EQ(farm.message_list.size(), 1u);
    EXPECT_THAT(texts(farm.message_list[0]), ElementsAre("0", "ping"));
}

// The frame of 9 + 684 = 693 bytes arrives in pieces of 3, 400 and 290. setupReceiver may be
// called after each piece and must return false, without setting a key, until the frame is whole.
TEST(KeyExchange, ReceiverWaitsForEnoughBytes) {
    const RsaPublicKey pub = RsaPublicKey::fromPem(farmKey().publicKeyPem());
    const std::string key = new_conversation_key();
    const std::string frame = keyExchangeFrame(encrypted_key_text(pub, key));

    FarmConnection farm(-1, {}, farmDecoder(), Key);
    farm.incoming.putBytes("000");
    EXPECT_FALSE(farm.setupReceiver());
    farm.incoming.putBytes(frame.substr(3, 400));
    EXPECT_FALSE(farm.setupReceiver());
    EXPECT_FALSE(farm.aeskey);
    farm.incoming.putBytes(frame.substr(403));
    EXPECT_TRUE(farm.setupReceiver());
    EXPECT_EQ(farm.aeskey, key);
    // The key frame is taken out of the buffer completely, so that whatever follows starts at a
    // message length.
    EXPECT_EQ(farm.incoming.len(), 0u);

    // Three bytes of a static-key stream are not yet enough either.
    FarmConnection other(-1, {}, farmDecoder(), Key);
    other.incoming.putBytes("32:");
    EXPECT_FALSE(other.setupReceiver());
}

TEST(KeyExchange, ConnectionsShareTheKeyButNotTheChains) {
    const std::string key = new_conversation_key();
    FarmConnection a(-1, {}), b(-1, {});
    a.setupSender(key);
    b.setupSender(key);
    a.send({"0", "ping"});
    b.send({"1", "ping"});
    // The offset 3 skips the "32:" prefix, which leaves the 16 bytes of the vector.
    const std::string ivA(a.outgoing.memoryView().substr(3, 16));
    const std::string ivB(b.outgoing.memoryView().substr(3, 16));
    EXPECT_NE(ivA, ivB);
    // The answer direction has a chain of its own, started by its first frame.
    EXPECT_FALSE(a.incoming.cryptor->started());
    EXPECT_TRUE(a.outgoing.cryptor->started());
}

TEST(KeyExchange, BothDirectionsOverRealSockets) {
    auto [agentFd, farmFd] = tcpPair();
    const RsaPublicKey pub = RsaPublicKey::fromPem(farmKey().publicKeyPem());
    const std::string key = new_conversation_key();
    FarmConnection agent(agentFd, local_address(agentFd));
    FarmConnection farm(farmFd, local_address(farmFd), farmDecoder(), Key);
    agent.setupSender(key, encrypted_key_text(pub, key));
    agent.send({"0", "hi"});
    // The call with fields only queues the message, as the tests on descriptor -1 rely on; the
    // call without any moves the queued bytes to the socket.
    agent.send();
    // One receive may bring only part of the key frame or of the message, so the loop goes on
    // until a whole message has been decoded.
    while (farm.message_list.empty()) {
        wait_socket(farm.socket, false, 5);
        farm.receive();
    }
    EXPECT_THAT(texts(farm.message_list[0]), ElementsAre("0", "hi"));
    // The farm's side never calls setupSender. It answers with the key it learned while receiving,
    // so this send has to come after the loop above.
    farm.send({"0", "hello"});
    farm.send();
    while (agent.message_list.empty()) {
        wait_socket(agent.socket, false, 5);
        agent.receive();
    }
    EXPECT_THAT(texts(agent.message_list[0]), ElementsAre("0", "hello"));
}
