#include "CryptoTestSupport.h"

#include "FendralServices/crypto/CryptoRsaPrivate.h"
#include "FendralServices/crypto/CryptoRsaPublic.h"

#include <gtest/gtest.h>

namespace
{
CryptoKey keyOf(const Bytes& bytes) { return CryptoKey(bytes.data(), bytes.size()); }

// A 2048-bit key pair made by the openssl tool, as PEM files in a folder of the test's own.
class CryptoRsaTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string out;
        ASSERT_EQ(runOpenssl("genrsa -out " + m_dir.file("key.pem") + " 2048", out), 0);
        ASSERT_EQ(runOpenssl("rsa -in " + m_dir.file("key.pem") + " -pubout -out " + m_dir.file("pub.pem"), out), 0);
        m_privatePem = readFile(m_dir.file("key.pem"));
        m_publicPem = readFile(m_dir.file("pub.pem"));
    }

    TempDir m_dir;
    Bytes m_privatePem;
    Bytes m_publicPem;
};
} // namespace

TEST_F(CryptoRsaTest, KeysFromTheToolInteroperateInBothDirections)
{
    CryptoRsaPrivate priv(keyOf(m_privatePem), KEY_FORMAT_PEM);
    CryptoRsaPublic pub(keyOf(m_publicPem), KEY_FORMAT_PEM);
    ASSERT_TRUE(priv.isValid());
    ASSERT_TRUE(pub.isValid());
    EXPECT_EQ(priv.getBlockSize(), 256u);
    EXPECT_EQ(pub.getBlockSize(), 256u);
    const Bytes message = textBytes("session key material");
    writeFile(m_dir.file("msg"), message);
    std::string out;

    // The tool's raw PKCS#1 signature recovers here, and the tool's encryption decrypts here.
    ASSERT_EQ(runOpenssl("pkeyutl -sign -inkey " + m_dir.file("key.pem") + " -pkeyopt rsa_padding_mode:pkcs1 -in " +
                             m_dir.file("msg"),
                         out),
              0);
    Bytes block(out.begin(), out.end());
    unsigned long len = block.size();
    ASSERT_TRUE(pub.decrypt(block.data(), len));
    EXPECT_EQ(Bytes(block.begin(), block.begin() + static_cast<long>(len)), message);

    ASSERT_EQ(runOpenssl("pkeyutl -encrypt -pubin -inkey " + m_dir.file("pub.pem") + " -in " + m_dir.file("msg"), out),
              0);
    block.assign(out.begin(), out.end());
    len = block.size();
    ASSERT_TRUE(priv.decrypt(block.data(), len));
    EXPECT_EQ(Bytes(block.begin(), block.begin() + static_cast<long>(len)), message);

    // Ours, read by the tool.
    block = message;
    block.resize(256);
    len = message.size();
    ASSERT_TRUE(priv.encrypt(block.data(), len, block.size()));
    writeFile(m_dir.file("signed"), block);
    ASSERT_EQ(runOpenssl("pkeyutl -verifyrecover -pubin -inkey " + m_dir.file("pub.pem") + " -in " +
                             m_dir.file("signed"),
                         out),
              0);
    EXPECT_EQ(textBytes(out), message);

    block = message;
    block.resize(256);
    len = message.size();
    ASSERT_TRUE(pub.encrypt(block.data(), len, block.size()));
    writeFile(m_dir.file("sealed"), block);
    ASSERT_EQ(runOpenssl("pkeyutl -decrypt -inkey " + m_dir.file("key.pem") + " -in " + m_dir.file("sealed"), out), 0);
    EXPECT_EQ(textBytes(out), message);
}

TEST_F(CryptoRsaTest, BlocksAndTheBufferTheyNeed)
{
    CryptoRsaPrivate priv(keyOf(m_privatePem), KEY_FORMAT_PEM);
    CryptoRsaPublic pub(keyOf(m_publicPem), KEY_FORMAT_PEM);
    struct Case
    {
        unsigned long dataLen, bufferLen;
        bool ok;
    };
    // k = 256: each block carries 245 bytes; empty input still makes one block.
    const Case cases[] = {
        {0, 255, false},   {0, 256, true},    {1, 255, false},   {245, 256, true},  {246, 256, false},
        {246, 511, false}, {246, 512, true},  {500, 512, false}, {500, 767, false}, {500, 768, true},
    };
    for (const Case& c : cases)
    {
        for (bool privateFirst : {true, false})
        {
            SCOPED_TRACE(testing::Message() << c.dataLen << " bytes into " << c.bufferLen
                                            << (privateFirst ? ", private key first" : ", public key first"));
            Bytes message(c.dataLen);
            for (unsigned long i = 0; i < c.dataLen; ++i)
                message[i] = static_cast<unsigned char>(i * 7 + 1);
            // Exactly bufferLen bytes: a write past them shows under the sanitizer.
            Bytes buffer(c.bufferLen);
            std::copy(message.begin(), message.end(), buffer.begin());
            unsigned long len = c.dataLen;
            const bool done = privateFirst ? priv.encrypt(buffer.data(), len, c.bufferLen)
                                           : pub.encrypt(buffer.data(), len, c.bufferLen);
            ASSERT_EQ(done, c.ok);
            if (!c.ok)
            {
                EXPECT_EQ(lastCode(), CRYPTO_INVALID_BUF_LEN);
                continue;
            }
            EXPECT_EQ(len, c.bufferLen);
            ASSERT_TRUE(privateFirst ? pub.decrypt(buffer.data(), len) : priv.decrypt(buffer.data(), len));
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<long>(len)), message);
        }
    }

    // A partial last block fails.
    Bytes buffer(512, 0);
    unsigned long len = 10;
    ASSERT_TRUE(priv.encrypt(buffer.data(), len, buffer.size()));
    len += 10;
    EXPECT_FALSE(pub.decrypt(buffer.data(), len));
    EXPECT_EQ(lastCode(), CRYPTO_RSA_PUBLIC_DECRYPT_FAIL);
    len = 100;
    EXPECT_FALSE(priv.decrypt(buffer.data(), len));
    EXPECT_EQ(lastCode(), CRYPTO_RSA_PRIVATE_DECRYPT_FAIL);
}

TEST_F(CryptoRsaTest, ExportedKeysReadBackAndNeedTheirWholeText)
{
    CryptoRsaPrivate priv(keyOf(m_privatePem), KEY_FORMAT_PEM);
    Bytes text(4096);
    unsigned long len = text.size();
    ASSERT_TRUE(priv.exportPublicKey(text.data(), len, KEY_FORMAT_PEM));
    const Bytes publicText(text.begin(), text.begin() + static_cast<long>(len));
    EXPECT_EQ(publicText, m_publicPem);

    Bytes exact(publicText.size() - 1);
    len = exact.size();
    EXPECT_FALSE(priv.exportPublicKey(exact.data(), len, KEY_FORMAT_PEM));
    EXPECT_EQ(lastCode(), CRYPTO_INVALID_BUF_LEN);

    len = text.size();
    ASSERT_TRUE(priv.exportPrivateKey(text.data(), len, KEY_FORMAT_PEM));
    const std::string privateText(text.begin(), text.begin() + static_cast<long>(len));
    EXPECT_EQ(privateText.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    CryptoRsaPrivate reread(CryptoKey(text.data(), len), KEY_FORMAT_PEM);
    ASSERT_TRUE(reread.isValid());
    len = text.size();
    ASSERT_TRUE(reread.exportPublicKey(text.data(), len, KEY_FORMAT_PEM));
    EXPECT_EQ(Bytes(text.begin(), text.begin() + static_cast<long>(len)), m_publicPem);
    len = text.size();
    EXPECT_FALSE(priv.exportPrivateKey(text.data(), len, static_cast<KeyFormat>(1)));
    EXPECT_EQ(lastCode(), CRYPTO_RSA_INVALID_KEY_FORMAT);
}

TEST_F(CryptoRsaTest, BadKeysGiveInvalidObjectsThatRefuseEverything)
{
    std::string out;
    ASSERT_EQ(runOpenssl("genrsa -aes128 -passout pass:x -out " + m_dir.file("locked.pem") + " 1024", out), 0);
    struct Case
    {
        const char* name;
        Bytes pem;
        KeyFormat format;
        int32 code;
    };
    const Case cases[] = {
        {"not PEM format", m_privatePem, static_cast<KeyFormat>(1), CRYPTO_RSA_INVALID_KEY_FORMAT},
        {"not a key", textBytes("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), KEY_FORMAT_PEM,
         CRYPTO_RSA_READ_KEY_FAIL},
        {"public text as private", m_publicPem, KEY_FORMAT_PEM, CRYPTO_RSA_READ_KEY_FAIL},
        // Must fail, not wait for a password on the terminal.
        {"encrypted key", readFile(m_dir.file("locked.pem")), KEY_FORMAT_PEM, CRYPTO_RSA_READ_KEY_FAIL},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CryptoRsaPrivate priv(keyOf(c.pem), c.format);
        EXPECT_FALSE(priv.isValid());
        EXPECT_EQ(lastCode(), c.code);
    }
    CryptoRsaPublic wrongKind(keyOf(m_privatePem), KEY_FORMAT_PEM);
    EXPECT_FALSE(wrongKind.isValid());
    EXPECT_EQ(lastCode(), CRYPTO_RSA_READ_KEY_FAIL);

    // Too short to generate.
    CryptoRsaPrivate tiny(32UL);
    EXPECT_FALSE(tiny.isValid());
    EXPECT_EQ(lastCode(), CRYPTO_RSA_GEN_KEY_FAIL);
    FrameworkErrno::set(0);
    Bytes buffer(256);
    unsigned long len = 4;
    EXPECT_FALSE(tiny.encrypt(buffer.data(), len, buffer.size()));
    EXPECT_FALSE(tiny.decrypt(buffer.data(), len));
    EXPECT_FALSE(tiny.exportPublicKey(buffer.data(), len, KEY_FORMAT_PEM));
    EXPECT_EQ(lastCode(), 0);
}

TEST(CryptoRsaGeneratedTest, GeneratedKeyWorksWithItsExportedPublicKey)
{
    CryptoRsaPrivate priv(128UL);
    ASSERT_TRUE(priv.isValid());
    EXPECT_EQ(priv.getBlockSize(), 128u);
    Bytes text(2048);
    unsigned long len = text.size();
    ASSERT_TRUE(priv.exportPublicKey(text.data(), len, KEY_FORMAT_PEM));
    CryptoRsaPublic pub(CryptoKey(text.data(), len), KEY_FORMAT_PEM);
    ASSERT_TRUE(pub.isValid());
    Bytes block(128, 0);
    block[0] = 'x';
    len = 1;
    ASSERT_TRUE(pub.encrypt(block.data(), len, block.size()));
    ASSERT_TRUE(priv.decrypt(block.data(), len));
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(block[0], 'x');
}
