/*
 * Tests the daemon's enciphered files through the q8 sec functions. save_sec_file turns a plain
 * file into a cipher file that is padded to whole 16-byte blocks; read_sec_file and load_sec_file
 * give the plain text back, and sec_crypt works on buffers in memory. The fixture gives each test
 * its own temporary folder. It clears the key-file setting before and after each test, because a
 * setting left by one test would change what the next one enciphers. Encipher goes through real
 * files, and Reference asks an outside python3 script for the same ciphers so they can be compared
 * byte for byte.
 */
#include "daemon/scan/sec_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/core/tests/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Writes each byte as two lower-case hex digits, high nibble first; for example the byte 0xA5
// becomes "a5". Both ciphers and keys are compared in this form.
std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Array overload, used for the key and iv fields of a SecKey.
std::string Hex(const std::array<uint8_t, 16>& bytes) {
    return Hex(std::string(bytes.begin(), bytes.end()));
}

class SecFileTest : public ::testing::Test {
protected:
    void SetUp() override { q8::sec_set_key_file(nullptr); }
    void TearDown() override { q8::sec_set_key_file(nullptr); }

    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

    // The chmod after writing sets the exact mode whatever the umask is. An ASSERT failure here
    // ends only this helper, not the test that called it.
    static void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        ASSERT_EQ(0, chmod(path.c_str(), mode));
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Enciphers plain with key through the files, as the daemon does.
    std::string Encipher(const std::string& plain, const q8::SecKey& key) {
        WriteFile(Path("plain"), plain);
        EXPECT_TRUE(q8::save_sec_file(Path("cipher").c_str(), Path("plain").c_str(), key));
        return ReadFile(Path("cipher"));
    }

    // Runs the Python reference over the inputs; returns its hex outputs.
    std::vector<std::string> Reference(const q8::SecKey& key,
                                       const std::vector<std::string>& plains) {
        std::string in;
        for (const auto& p : plains) {
            in += p.empty() ? "-" : Hex(p);
            in += '\n';
        }
        WriteFile(Path("ref_in"), in);
        const std::string script = std::string(Q8_SOURCE_DIR) + "/daemon/scan/tests/sec_reference.py";
        const std::string keyHex = Hex(key.key), ivHex = Hex(key.iv);
        const std::string inPath = Path("ref_in"), outPath = Path("ref_out");
        const char* argv[] = {"/usr/bin/python3", script.c_str(), keyHex.c_str(), ivHex.c_str(),
                              inPath.c_str(), outPath.c_str(), nullptr};
        pid_t pid = -1;
        // The interpreter is started by its full path with no PATH search, so the test fails if
        // python3 is not at that path.
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            return {};
        }
        int status = 0;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        // A non-zero exit counts as a failure, but the output file is still read; the size check
        // in the caller then catches any missing lines.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "reference failed its self-check or could not run";
        std::vector<std::string> out;
        // The script writes one hex line per input, in the same order as the inputs.
        std::istringstream lines(ReadFile(outPath));
        for (std::string line; std::getline(lines, line);) {
            out.push_back(line);
        }
        return out;
    }

    q8test::TempDir m_tmp;
    const std::string m_dir = m_tmp.path();
};

// A fixed key and iv built from arithmetic, so every run enciphers the same way with a second,
// non-default key.
q8::SecKey TestKey() {
    q8::SecKey k;
    for (size_t i = 0; i < 16; ++i) {
        k.key[i] = static_cast<uint8_t>(0x10 + 7 * i);
        k.iv[i] = static_cast<uint8_t>(0xf0 - 3 * i);
    }
    return k;
}

TEST_F(SecFileTest, PaddedSizesAndRoundTripByPlainLength) {
    struct Case {
        size_t plain;
        size_t cipher;
    };
    // The cipher is the plain length rounded up to the next multiple of 16, and a full extra block
    // is added when the length is already a multiple. So 0 gives 16, 16 gives 32, and 4000 (250
    // blocks) gives 4016.
    const Case cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48},
                          {4000, 4016}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        std::string plain;
        for (size_t i = 0; i < c.plain; ++i) {
            // Only letters are used, because a zero byte would cut the deciphered text short.
            plain += static_cast<char>('A' + i % 26);
        }
        EXPECT_EQ(c.cipher, q8::SecPaddedSize(c.plain));
        const std::string cipher = Encipher(plain, q8::SecDefaultKey());
        EXPECT_EQ(c.cipher, cipher.size());
        std::string text;
        // read_sec_file returns 1 on success and 0 on failure.
        ASSERT_EQ(1, q8::read_sec_file(Path("cipher").c_str(), &text));
        EXPECT_EQ(plain, text);
    }
}

TEST_F(SecFileTest, SameInputGivesSameOutputAndKeysMatter) {
    const std::string plain = "[update]\nUrl = \"ftp://u:p@host/x\"\n";
    const std::string first = Encipher(plain, q8::SecDefaultKey());
    const std::string second = Encipher(plain, q8::SecDefaultKey());
    EXPECT_EQ(first, second);
    EXPECT_NE(first, Encipher(plain, TestKey()));
    // The URL must not show up in the cipher as plain text.
    EXPECT_EQ(std::string::npos, first.find("ftp://"));
}

TEST_F(SecFileTest, OutputMatchesIndependentReference) {
    std::vector<std::string> plains = {"", "a", "fifteen bytes!!", "sixteen bytes!!!",
                                       "thirty-one bytes of plain text.",
                                       "[update]\nProductPath           = \"/opt/q8\"\nRetry "
                                       "                = 5\n"};
    std::string binary;
    for (int i = 0; i < 300; ++i) {
        // OR-ing with 1 makes every byte odd and so never zero; for i = 0 the byte is 11.
        binary += static_cast<char>(((i * 37 + 11) & 0xff) | 1);  // no zero byte
    }
    plains.push_back(binary);
    // The reference script runs once per key and handles all the inputs in one go.
    for (const q8::SecKey& key : {q8::SecDefaultKey(), TestKey()}) {
        const std::vector<std::string> ref = Reference(key, plains);
        ASSERT_EQ(plains.size(), ref.size());
        for (size_t i = 0; i < plains.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(ref[i], Hex(Encipher(plains[i], key)));
        }
    }
}

TEST_F(SecFileTest, ZeroByteInPlainTextCutsTheDecipheredText) {
    // The deciphered text stops at the first zero byte, so "abc\0def" comes back as "abc".
    Encipher(std::string("abc\0def", 7), q8::SecDefaultKey());
    std::string text;
    ASSERT_EQ(1, q8::read_sec_file(Path("cipher").c_str(), &text));
    EXPECT_EQ("abc", text);
}

// Every failing read leaves the output string untouched. A 17-byte file cannot be a cipher because
// it is not a whole number of blocks.
TEST_F(SecFileTest, ReadersRefuseWhatSaveDidNotWrite) {
    std::string text = "unchanged";
    EXPECT_EQ(0, q8::read_sec_file(Path("missing").c_str(), &text));
    WriteFile(Path("odd"), std::string(17, 'x'));
    EXPECT_EQ(0, q8::read_sec_file(Path("odd").c_str(), &text));
    EXPECT_EQ(0, q8::read_sec_file(m_dir.c_str(), &text));  // a directory
    EXPECT_EQ("unchanged", text);
    // load_sec_file creates no output file when the input does not decipher.
    EXPECT_EQ(0, q8::load_sec_file(Path("odd").c_str(), Path("out").c_str()));
    EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(SecFileTest, SaveFailsOnMissingSourceOrUnwritableTarget) {
    EXPECT_FALSE(q8::save_sec_file(Path("cipher").c_str(), Path("missing").c_str()));
    WriteFile(Path("plain"), "x=1\n");
    EXPECT_FALSE(q8::save_sec_file(Path("no/such/dir").c_str(), Path("plain").c_str()));
    EXPECT_FALSE(q8::save_sec_file(nullptr, Path("plain").c_str()));
}

TEST_F(SecFileTest, SaveMakesTargetPrivateAndLoadWritesPlainText) {
    // The target already exists with mode 0664; after the save it must be 0600, so save also
    // resets the mode of a file that is already there.
    WriteFile(Path("cipher"), "old", 0664);
    WriteFile(Path("plain"), "[a]\nk=v\n");
    ASSERT_TRUE(q8::save_sec_file(Path("cipher").c_str(), Path("plain").c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(Path("cipher").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(1, q8::load_sec_file(Path("cipher").c_str(), Path("back").c_str()));
    EXPECT_EQ("[a]\nk=v\n", ReadFile(Path("back")));
}

TEST_F(SecFileTest, SecCryptInPlaceAndLengthCheck) {
    uint8_t buf[48];
    for (size_t i = 0; i < sizeof buf; ++i) {
        buf[i] = static_cast<uint8_t>(i);
    }
    uint8_t copy[48];
    // The last argument chooses the direction: 1 enciphers and 0 deciphers. Ciphering in place
    // must give the same bytes as ciphering into a second buffer.
    ASSERT_EQ(0, q8::sec_crypt(copy, buf, sizeof buf, 1));
    uint8_t inplace[48];
    std::memcpy(inplace, buf, sizeof buf);
    ASSERT_EQ(0, q8::sec_crypt(inplace, inplace, sizeof inplace, 1));
    EXPECT_EQ(0, std::memcmp(copy, inplace, sizeof copy));
    ASSERT_EQ(0, q8::sec_crypt(inplace, inplace, sizeof inplace, 0));
    EXPECT_EQ(0, std::memcmp(buf, inplace, sizeof buf));
    // A length of 20 is not a whole number of blocks, so the call is refused with -1.
    EXPECT_EQ(-1, q8::sec_crypt(copy, buf, 20, 1));
}

TEST_F(SecFileTest, KeyFileSettingIsUsedAndNeverFallsBackToDefault) {
    const q8::SecKey key = TestKey();
    ASSERT_EQ(0, q8::SecWriteKeyFile(Path("key").c_str(), key));
    EXPECT_EQ(-1, q8::SecWriteKeyFile(Path("key").c_str(), key));  // never overwritten
    struct stat st {};
    ASSERT_EQ(0, stat(Path("key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    WriteFile(Path("plain"), "secret=1\n");
    q8::sec_set_key_file(Path("key").c_str());
    ASSERT_TRUE(q8::save_sec_file(Path("cipher").c_str(), Path("plain").c_str()));
    const std::string viaSetting = ReadFile(Path("cipher"));
    // Enciphering through the key-file setting must give the same bytes as passing the key
    // directly.
    EXPECT_EQ(Encipher("secret=1\n", key), viaSetting);

    // Once a key file is set, a missing file makes both save and read fail rather than fall back
    // to the default key.
    q8::sec_set_key_file(Path("missing-key").c_str());
    EXPECT_FALSE(q8::save_sec_file(Path("cipher2").c_str(), Path("plain").c_str()));
    std::string text;
    EXPECT_EQ(0, q8::read_sec_file(Path("cipher").c_str(), &text));

    q8::sec_set_key_file(nullptr);
    EXPECT_NE(viaSetting, Encipher("secret=1\n", q8::SecDefaultKey()));
}

TEST_F(SecFileTest, KeyFileChecks) {
    // Comment lines starting with '#' are allowed, as are spaces around '='. Hex digits can be
    // upper case, and Hex gives them back in lower case.
    const std::string good = "# deployment key\nkey=00112233445566778899aabbccddeeff\n"
                             "iv = FFEEDDCCBBAA99887766554433221100\n";
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        bool ok;
    };
    // Only owner permission bits may be set: 0400 and 0600 pass, while any group or world bit
    // fails. A repeated or unknown name also fails the whole file.
    const Case cases[] = {
        {"good", good, 0600, true},
        {"read-only", good, 0400, true},
        {"group readable", good, 0640, false},
        {"world readable", good, 0604, false},
        {"short key", "key=0011\niv=ffeeddccbbaa99887766554433221100\n", 0600, false},
        {"no iv", "key=00112233445566778899aabbccddeeff\n", 0600, false},
        {"bad digit", "key=0011223344556677889900aabbccddgg\niv=ffeeddccbbaa99887766554433221100\n",
         0600, false},
        {"unknown line", good + "salt=1\n", 0600, false},
        {"twice", good + "key=00112233445566778899aabbccddeeff\n", 0600, false},
        {"at the size limit", good + std::string(q8::kSecMaxKeyFileSize - good.size(), '#'), 0600,
         true},
        {"past the size limit", good + std::string(q8::kSecMaxKeyFileSize - good.size() + 1, '#'),
         0600, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("keyfile");
        (void)unlink(path.c_str());  // a missing file is fine here
        WriteFile(path, c.text, c.mode);
        q8::SecKey k;
        std::string error;
        EXPECT_EQ(c.ok ? 0 : -1, q8::SecReadKeyFile(path.c_str(), &k, &error)) << error;
        if (c.ok) {
            EXPECT_EQ("00112233445566778899aabbccddeeff", Hex(k.key));
            EXPECT_EQ("ffeeddccbbaa99887766554433221100", Hex(k.iv));
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    // Reading through a symbolic link gives -1, and a null error pointer is accepted.
    ASSERT_EQ(0, symlink(Path("keyfile").c_str(), Path("link").c_str()));
    q8::SecKey k;
    EXPECT_EQ(-1, q8::SecReadKeyFile(Path("link").c_str(), &k, nullptr));
}

}  // namespace
