/*
 * Exercises the stored device identity and session values against in-memory stores, and in the
 * last test against a real preferences file. Values go in through the typed setters or straight
 * into the store, then are read back to see which forms count as present and which as absent. The
 * fixture shares one recording store between SessionStore, which holds it by reference, and
 * UserSessionStore, which has only static methods and finds it through TypedPrefs::instance().
 * Protection uses a key file in a temporary directory. Several tests reuse one store across table
 * rows, so the logs and keys of the row before are reset or overwritten first.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include "app/utils/storage/DeviceId.h"
#include "app/core/storage/SessionStore.h"
#include "app/utils/cache/PreferencesFile.h"

using namespace storage;

namespace {

// Real memory store that also records removals, to check clear order.
class RecordingStore : public MemoryTypedPrefs {
 public:
  // Keys in call order, repeats included. A removal is logged even when the key was not stored, so
  // a test can check the order on an empty store. Tests clear both lists between phases.
  QStringList removed, written;
  void remove(const QString& key) override {
    removed << key;
    MemoryTypedPrefs::remove(key);
  }
  void set(const QString& key, const QVariant& v) override {
    written << key;
    MemoryTypedPrefs::set(key, v);
  }
};

// The text form of a key with equal bytes: keyText(3) gives "7,7,7", with no comma at the end, so
// a row can append one more part itself.
QString keyText(int count, int value = 7) {
  QStringList parts;
  for (int i = 0; i < count; ++i) parts << QString::number(value);
  return parts.join(',');
}

}  // namespace

// The store keeps references to prefs and dp, so both are declared before it and destroyed after
// it. The global pointer is reset in TearDown, which runs before the members go away, so it does
// not outlive prefs.
class SessionStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  dataprotect::KeyFileDataProtect dp{dir.path() + "/key"};
  RecordingStore prefs;
  SessionStore store{prefs, dp};
  void SetUp() override { TypedPrefs::setInstance(&prefs); }
  void TearDown() override { TypedPrefs::setInstance(nullptr); }
};

// The rows pin the rule down from both sides. Length is counted after trimming: "  abcdefg  " has
// eleven characters but only seven that count, and eight is the least accepted. Zeros alone fail
// at eight and at sixteen, while "00000001" passes. Placeholder words are compared whole and
// without regard to case: "UnDeFiNeD" is long enough and still fails, but "NULLNULL" passes.
TEST(DeviceIdValidity, Table) {
  struct Case {
    std::optional<QString> text;
    bool valid;
  };
  const Case cases[] = {{std::nullopt, false},
                        {QString(""), false},
                        {QString("       "), false},
                        {QString("abcdefg"), false},
                        {QString("  abcdefg  "), false},
                        {QString("abcdefgh"), true},
                        {QString("00000000"), false},
                        {QString("0000000000000000"), false},
                        {QString("00000001"), true},
                        {QString("NULLNULL"), true},
                        {QString("   NULL   "), false},
                        {QString("UnDeFiNeD"), false},
                        {QString("unknown"), false},
                        {QString("none"), false},
                        {QString("\t3f1c2a7e-9b44-4d0e-8a51-6c2f0e9d7b13\n"), true}};
  for (const Case& c : cases)
    EXPECT_EQ(isValidDeviceId(c.text), c.valid) << c.text.value_or("<absent>").toStdString();
}

// A usable id is returned trimmed and its stored text is not rewritten. An unusable one is
// replaced by a generated id, which is stored at once so that later calls and later objects agree
// on it.
TEST(AppDeviceIdTest, KeepsValidStoredIdAndReplacesInvalidOnes) {
  // Lower-case UUID without braces: the third group starts with the version digit 4, the fourth
  // with the variant digit 8, 9, a or b.
  const QRegularExpression uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  {
    MemoryTypedPrefs prefs;
    prefs.set(kDeviceIdPref, "  my-device-id-1  ");
    AppDeviceId id(prefs);
    EXPECT_EQ(id.getDeviceId(), "my-device-id-1");
    EXPECT_EQ(prefs.get(kDeviceIdPref)->toString(), "  my-device-id-1  ") << "left stored unchanged";
  }
  // 12345678 has eight digits but is a number, not text, so it is replaced like the others. The
  // invalid QVariant stands for a preference that was never stored.
  for (const QVariant& bad : {QVariant("00000000"), QVariant("NULL"), QVariant("undefined"),
                              QVariant("abcdefg"), QVariant(12345678), QVariant()}) {
    MemoryTypedPrefs prefs;
    if (bad.isValid()) prefs.set(kDeviceIdPref, bad);
    AppDeviceId id(prefs);
    QString first = id.getDeviceId();
    EXPECT_TRUE(uuid4.match(first).hasMatch()) << first.toStdString();
    EXPECT_EQ(prefs.get(kDeviceIdPref)->toString(), first);
    EXPECT_EQ(id.getDeviceId(), first);
    EXPECT_EQ(AppDeviceId(prefs).getDeviceId(), first) << "next run reads it back";
  }
}

// Covers the precedence of the two copies: a readable protected copy beats the preference and is
// written back over it; the preference counts only when the protected copy cannot be opened.
TEST(AppDeviceIdTest, ProtectedCopyOutlivesALostOrChangedPreference) {
  QTemporaryDir dir;
  // The test does not create the "keys" directory, so opening the file further down also shows
  // that storing the id makes the directory.
  FileDeviceIdVault vault(dir.path() + "/keys/device_id");
  MemoryTypedPrefs first;
  const QString id = AppDeviceId(first, &vault).getDeviceId();
  QFile sealed(dir.path() + "/keys/device_id");
  ASSERT_TRUE(sealed.open(QIODevice::ReadOnly));
  EXPECT_FALSE(sealed.readAll().contains(id.toLatin1())) << "never in the clear";
  sealed.close();

  MemoryTypedPrefs repaired;  // a repair that had to start an empty file
  EXPECT_EQ(AppDeviceId(repaired, &vault).getDeviceId(), id);
  EXPECT_EQ(repaired.get(kDeviceIdPref)->toString(), id) << "put back";

  MemoryTypedPrefs changed;
  changed.set(kDeviceIdPref, "another-device-id");
  EXPECT_EQ(AppDeviceId(changed, &vault).getDeviceId(), id) << "the protected copy wins";
  EXPECT_EQ(changed.get(kDeviceIdPref)->toString(), id);

  // A copy that no longer opens counts as absent and is written anew from the preference.
  ASSERT_TRUE(sealed.open(QIODevice::WriteOnly));
  // Opening with WriteOnly has truncated the file, so this text is its whole content: the right
  // prefix, but nothing that can be unprotected.
  sealed.write("dp1:AAAA");
  sealed.close();
  MemoryTypedPrefs kept;
  kept.set(kDeviceIdPref, "kept-device-id-1");
  EXPECT_EQ(AppDeviceId(kept, &vault).getDeviceId(), "kept-device-id-1");
  // Reading through the vault itself shows that the broken copy was replaced, not just bypassed.
  EXPECT_EQ(vault.read().value_or(""), "kept-device-id-1");
}

// Rows are written through writeProtected, so unprotecting succeeds and a refusal comes from
// parsing the parts.
TEST_F(SessionStoreTest, SessionKeyBytesTable) {
  QByteArray want(32, 7);
  struct Case {
    QString stored;
    bool valid;
    bool removed;
  };
  // Both the count and each part matter. 31 parts plus ",256" make 32, but 256 is no byte; 31
  // parts plus "," also make 32, the last one empty. Malformed text costs the key its place in the
  // store. Empty text is different: it gives no bytes, yet the key stays.
  const Case cases[] = {{keyText(32), true, false},        {keyText(31), false, true},
                        {keyText(33), false, true},        {keyText(31) + ",256", false, true},
                        {keyText(31) + ",x", false, true}, {keyText(31) + ",-1", false, true},
                        {keyText(31) + ",", false, true},  {QString(""), false, false}};
  for (const Case& c : cases) {
    SessionStore::writeProtected(prefs, dp, keys::kApiKey, c.stored);
    auto got = store.sessionKeyBytes();
    EXPECT_EQ(got.has_value(), c.valid) << c.stored.toStdString();
    if (c.valid) {
      EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(!prefs.contains(keys::kApiKey), c.removed) << c.stored.toStdString();
  }
  // The values run from 0 to 248 in steps of 8. From i = 16 they are 128 and more, negative where
  // char is signed, so the round trip holds only if the join writes 128 and not -128, which the
  // parser would refuse.
  QByteArray all;
  for (int i = 0; i < 32; ++i) all.append(char(i * 8));
  store.setSessionKeyBytes(all);
  EXPECT_EQ(store.sessionKeyBytes(), all);
}

TEST_F(SessionStoreTest, CredentialsAreStoredProtectedAndTamperingMeansAbsent) {
  store.setDeviceToken("tok-secret-123");
  store.setSessionKeyBytes(QByteArray(32, 9));
  store.setSseKeyBytes(QByteArray(32, 5));
  UserSessionStore::saveUserSid("user-sid-777");
  struct Cred {
    const char* key;
    const char* clear;
  };
  // Each fragment is part of the clear form: 32 bytes of 9 are joined as "9,9,9,...", so finding
  // "9,9,9" in the stored text would mean the key was kept readable.
  for (Cred c : {Cred{keys::kDeviceToken, "tok-secret"}, Cred{keys::kApiKey, "9,9,9"},
                 Cred{keys::kSseKey, "5,5,5"}, Cred{keys::kUserSid, "user-sid"}}) {
    QString raw = prefs.get(c.key)->toString();
    EXPECT_TRUE(raw.startsWith("dp1:")) << c.key;
    EXPECT_FALSE(raw.contains(c.clear)) << c.key;
  }
  EXPECT_EQ(store.deviceToken(), "tok-secret-123");
  EXPECT_EQ(UserSessionStore::getUserSid(), "user-sid-777");

  QString raw = prefs.get(keys::kDeviceToken)->toString();
  // Index 10 lies behind the four characters of "dp1:", so the prefix stays intact and the payload
  // changes. Choosing between A and B guarantees a different character whatever stood there.
  raw[10] = raw[10] == u'A' ? u'B' : u'A';
  prefs.set(keys::kDeviceToken, raw);
  EXPECT_EQ(store.deviceToken(), std::nullopt);
  // Text without protection is not taken over as a value: it reads as absent, although the key
  // exists.
  prefs.set(keys::kUserSid, "user-sid-in-clear");
  EXPECT_EQ(UserSessionStore::getUserSid(), std::nullopt);
  UserSessionStore::clear();
  EXPECT_FALSE(prefs.contains(keys::kUserSid));
}

TEST_F(SessionStoreTest, WrongKindCountsAsAbsent) {
  store.setExpireAt(1767225600);
  store.setEventVersion(42);
  store.setSid("sid-1");
  EXPECT_EQ(store.expireAt(), 1767225600);
  EXPECT_EQ(store.getEventVersion(), 42);
  EXPECT_EQ(store.sid(), "sid-1");
  prefs.set(keys::kEventVer, 43.0);  // a JSON-backed store hands integers back as doubles
  EXPECT_EQ(store.getEventVersion(), 43);
  prefs.set(keys::kExpireAt, "1767225601");  // the text form a text-only store keeps
  EXPECT_EQ(store.expireAt(), 1767225601);
  // Four different mismatches: text that is no number, a number with a fraction, a number where
  // text is expected, and a boolean where text is expected. Each reads as absent instead of being
  // converted.
  prefs.set(keys::kExpireAt, "soon");
  prefs.set(keys::kEventVer, 1.5);
  prefs.set(keys::kSessionId, 17);
  prefs.set(keys::kDeviceId, true);
  EXPECT_EQ(store.expireAt(), std::nullopt);
  EXPECT_EQ(store.getEventVersion(), std::nullopt);
  EXPECT_EQ(store.sid(), std::nullopt);
  EXPECT_EQ(store.deviceId(), std::nullopt);
}

// QStringList equality includes order, so moving a removal in the store breaks this test. Nothing
// is stored before the first two clears; the removals are issued unconditionally.
TEST_F(SessionStoreTest, ClearsRemoveTheirKeysInOrder) {
  store.clearSession();
  EXPECT_EQ(prefs.removed, (QStringList{"session_id", "expire_at", "api_key", "sse_key"}));
  prefs.removed.clear();
  store.clearDeviceTokenAndSession();
  EXPECT_EQ(prefs.removed, (QStringList{"device_token", "session_id", "expire_at", "api_key", "sse_key"}));
  prefs.removed.clear();
  store.setCachedApiDomain("api.example.test");
  store.clearCachedApiDomain();
  EXPECT_EQ(prefs.removed, QStringList{"cached_api_domain"});
}

// Two decisions are checked separately: whether "device_id" is written again, and whether the
// token and session are dropped.
TEST_F(SessionStoreTest, DeviceKeysFollowTheApplicationId) {
  struct Case {
    std::optional<QString> stored;
    QString app;
    bool written;
    bool cleared;
  };
  // Ids are compared trimmed, so the padded first row needs no write. "00000000" equals the
  // application's id but is not valid: it is written again, while the token stays because the id
  // did not change. A different or absent id causes both the write and the clearing.
  const Case cases[] = {{QString("  device-0001  "), "device-0001", false, false},
                        {QString("device-0001"), "device-0001", false, false},
                        {QString("00000000"), "00000000", true, false},
                        {QString("NULL"), "device-0001", true, true},
                        {QString("abcdefg"), "abcdefg", true, false},
                        {QString("device-0002"), "device-0001", true, true},
                        {std::nullopt, "device-0001", true, true}};
  for (const Case& c : cases) {
    prefs.removed.clear();
    prefs.written.clear();
    prefs.remove(keys::kDeviceId);
    if (c.stored) prefs.set(keys::kDeviceId, *c.stored);
    store.setDeviceToken("tok");
    store.setSid("sid");
    // Storing the token and sid above was logged too. Emptying the list here leaves only what
    // getOrCreateDeviceId writes.
    prefs.written.clear();
    DeviceKeys dk(store, [&] { return c.app; });
    EXPECT_EQ(dk.getOrCreateDeviceId(), c.app.trimmed());
    const std::string label = c.stored.value_or("<absent>").toStdString();
    EXPECT_EQ(prefs.written.contains("device_id"), c.written) << label;
    EXPECT_EQ(store.deviceToken().has_value(), !c.cleared) << label;
    EXPECT_EQ(store.sid().has_value(), !c.cleared) << label;
    if (c.written) {
      EXPECT_EQ(store.deviceId(), c.app);
    }
  }
}

// Runs against the real file store: without a set instance, TypedPrefs::instance() works on the
// preferences file. The directory variable is set before anything is read, so the file lands in
// the temporary directory.
TEST(PreferencesFile, SessionValuesSurviveARestartAndStayProtected) {
  QTemporaryDir dir;
  const QByteArray before = qgetenv("BRIMO_APPDATA_DIR");
  qputenv("BRIMO_APPDATA_DIR", dir.path().toUtf8());
  PreferencesFile::forget();
  TypedPrefs::setInstance(nullptr);
  // One protector serves both runs, so the second can open what the first sealed.
  dataprotect::KeyFileDataProtect dp(dir.path() + "/keys/dataprotect.key");
  {
    SessionStore s(TypedPrefs::instance(), dp);
    s.setDeviceId("device-0001");
    s.setDeviceToken("tok-secret-123");
    s.setExpireAt(1767225600);
    s.setEventVersion(12);
    s.setSessionKeyBytes(QByteArray(32, 3));
  }
  PreferencesFile::forget();  // next run: the file is read anew
  SessionStore s(TypedPrefs::instance(), dp);
  EXPECT_EQ(s.deviceId(), "device-0001");
  EXPECT_EQ(s.deviceToken(), "tok-secret-123");
  EXPECT_EQ(s.expireAt(), 1767225600);
  EXPECT_EQ(s.getEventVersion(), 12);
  EXPECT_EQ(s.sessionKeyBytes(), QByteArray(32, 3));
  QFile f(PreferencesFile::defaultFilePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QByteArray raw = f.readAll();
  // The device id is stored in clear. Finding it proves that this is the right file and that it
  // was written, which gives the two negative checks below their meaning.
  EXPECT_TRUE(raw.contains("device-0001"));
  EXPECT_FALSE(raw.contains("tok-secret")) << raw.toStdString();
  EXPECT_FALSE(raw.contains("3,3,3")) << raw.toStdString();
  PreferencesFile::forget();
  qputenv("BRIMO_APPDATA_DIR", before);
}
