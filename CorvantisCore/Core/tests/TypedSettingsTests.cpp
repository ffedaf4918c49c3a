// Typed settings through both backends, each reopened from its file to show what persists.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CorvantisCore/Core/SettingsCodable.hpp"
#include "CorvantisCore/Core/SettingsUserDefaults.hpp"
#include "CorvantisCore/Core/SettingsXMLFile.hpp"
#include "CorvantisCore/Core/WrappedSetting.hpp"
#include "CorvantisCore/Core/WrappedSettingOptional.hpp"
#include "CorvantisCore/Core/tests/TemporaryFolder.hpp"
#include "platform/foundation/UserDefaults.hpp"

namespace {

enum class Mode { automatic, manual };

struct Profile {
  std::string name;
  int port = 0;
  friend bool operator==(const Profile&, const Profile&) = default;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Profile, name, port)

}  // namespace

template <>
struct corvantis::SettingsSupportedType<Mode>
    : corvantis::SettingsRawValueSupport<corvantis::SettingsSupportedType<Mode>, Mode, std::string> {
  static std::string rawValue(Mode mode) { return mode == Mode::automatic ? "automatic" : "manual"; }
  static std::optional<Mode> fromRawValue(const std::string& raw) {
    if (raw == "automatic") return Mode::automatic;
    if (raw == "manual") return Mode::manual;
    return std::nullopt;
  }
};

template <>
struct corvantis::SettingsSupportedType<Profile> : corvantis::SettingsCodableSupport<Profile> {};

namespace {
// Any property-list value, stored as it stands: lets a test leave what another writer might.
struct RawValue {
  platform::PropertyList value;
};
}  // namespace

template <>
struct corvantis::SettingsStoredForm<RawValue> {
  static std::optional<platform::PropertyList> encode(const RawValue& v) { return v.value; }
  static std::optional<RawValue> decode(const platform::PropertyList& p) { return RawValue{p}; }
};

template <>
struct corvantis::SettingsSupportedType<RawValue> : corvantis::SettingsIdentitySupport<RawValue> {};

namespace {

using corvantis::SettingsBackend;
using corvantis::SettingsDictionaryAnyArrayType;
using corvantis::SettingsDictionaryAnyType;
using corvantis::WrappedSetting;
using corvantis::WrappedSettingOptional;
using platform::PropertyList;

// Opens a backend over the folder's settings file, reading what earlier instances saved.
struct BackendKind {
  const char* name;
  std::function<std::shared_ptr<SettingsBackend>(const std::filesystem::path& file)> open;
};

void PrintTo(const BackendKind& kind, std::ostream* os) { *os << kind.name; }

std::shared_ptr<SettingsBackend> openUserDefaults(const std::filesystem::path& file) {
  // The backend refers to its defaults object; keep the two alive together.
  struct Holder {
    platform::UserDefaults defaults;
    corvantis::SettingsUserDefaults backend;
    explicit Holder(const std::filesystem::path& f) : defaults("test", f), backend(defaults) {}
  };
  auto holder = std::make_shared<Holder>(file);
  return std::shared_ptr<SettingsBackend>(holder, &holder->backend);
}

std::shared_ptr<SettingsBackend> openXMLFile(const std::filesystem::path& file) {
  return std::make_shared<corvantis::SettingsXMLFile>(file, 0644);
}

class TypedSettingsTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  std::shared_ptr<SettingsBackend> open() const { return GetParam().open(file_); }

  // Stores a property-list value as it stands, as another program may have written it.
  void storeRaw(const std::string& key, PropertyList value) { open()->set(key, RawValue{std::move(value)}); }

  template <class T>
  void expectDefaultAnswers(const std::string& key, PropertyList stored, const T& defaultValue) {
    storeRaw(key, std::move(stored));
    auto backend = open();
    backend->registerDefault(key, defaultValue);
    EXPECT_EQ(backend->get<T>(key), defaultValue) << GetParam().name << " " << key;
  }

  template <class T>
  void expectRoundTrip(const std::string& key, const T& value) {
    open()->set(key, value);
    const auto back = open()->get<T>(key);
    ASSERT_TRUE(back.has_value()) << GetParam().name << " " << key;
    EXPECT_EQ(*back, value) << GetParam().name << " " << key;
  }

  corvantis::testing::TemporaryFolder folder_;
  std::filesystem::path file_ = folder_ / "settings.plist";

};

TEST_P(TypedSettingsTest, BaseTypesRoundTrip) {
  using namespace std::chrono;
  expectRoundTrip<std::string>("string", "héllo, wörld");
  expectRoundTrip<std::string>("emptyString", "");
  expectRoundTrip("true", true);
  expectRoundTrip("false", false);
  expectRoundTrip<std::int64_t>("int64Min", std::numeric_limits<std::int64_t>::min());
  expectRoundTrip<std::int64_t>("int64Max", std::numeric_limits<std::int64_t>::max());
  expectRoundTrip<std::int32_t>("int32Min", std::numeric_limits<std::int32_t>::min());
  expectRoundTrip<std::uint32_t>("uint32Max", std::numeric_limits<std::uint32_t>::max());
  expectRoundTrip<std::uint64_t>("uint64Max", std::numeric_limits<std::uint64_t>::max());
  expectRoundTrip<std::uint64_t>("uint64AboveSigned", (std::uint64_t{1} << 63) + 1);
  expectRoundTrip<std::uint64_t>("uint64Zero", 0);
  expectRoundTrip("float", 0.1f);
  expectRoundTrip("double", 1e-300);
  expectRoundTrip("doubleNegative", -2.5);
  expectRoundTrip("data", corvantis::Data{0x00, 0xff, 0x10, 0x00});
  expectRoundTrip("emptyData", corvantis::Data{});
  // Property-list dates keep whole seconds.
  expectRoundTrip("date", platform::Date(seconds(1700000000)));
}

TEST_P(TypedSettingsTest, CollectionsAndAdoptedTypesRoundTrip) {
  expectRoundTrip<std::vector<std::string>>("strings", {"a", "", "c"});
  expectRoundTrip<std::vector<std::string>>("noStrings", {});
  expectRoundTrip<std::vector<std::uint64_t>>("bigNumbers", {std::numeric_limits<std::uint64_t>::max(), 1});
  expectRoundTrip<std::map<std::string, std::int64_t>>("ports", {{"http", 80}, {"https", 443}});
  expectRoundTrip<std::map<std::string, std::vector<bool>>>("nested", {{"x", {true, false}}, {"y", {}}});
  expectRoundTrip("mode", Mode::manual);
  expectRoundTrip<std::vector<Mode>>("modes", {Mode::manual, Mode::automatic});
  expectRoundTrip("profile", Profile{"office", 1194});
  expectRoundTrip<std::vector<Profile>>("profiles", {Profile{"a", 1}, Profile{"b", 2}});
  expectRoundTrip("anyDictionary",
                  SettingsDictionaryAnyType{{{"name", PropertyList("x")},
                                             {"on", PropertyList(true)},
                                             {"count", PropertyList(3)},
                                             {"ratio", PropertyList(0.5)},
                                             {"list", PropertyList(PropertyList::Array{PropertyList(1), PropertyList("two")})}}});
  expectRoundTrip("anyArray", SettingsDictionaryAnyArrayType{{{{"a", PropertyList(1)}}, {}, {{"b", PropertyList(false)}}}});
}

// A value of one stored form never passes for another: the registered default answers.
TEST_P(TypedSettingsTest, MismatchedFormsCountAsAbsent) {
  using Array = PropertyList::Array;
  expectDefaultAnswers<std::int64_t>("boolAsInt", PropertyList(true), 42);
  expectDefaultAnswers<std::uint64_t>("falseAsUInt", PropertyList(false), 42);
  expectDefaultAnswers<bool>("oneAsBool", PropertyList(1), false);
  expectDefaultAnswers<bool>("zeroAsBool", PropertyList(0), true);
  expectDefaultAnswers<bool>("textAsBool", PropertyList("true"), false);
  expectDefaultAnswers<std::int64_t>("textAsInt", PropertyList("5"), 42);
  expectDefaultAnswers<std::uint64_t>("negativeAsUInt", PropertyList(-1), 42);
  expectDefaultAnswers<std::uint32_t>("negativeAsUInt32", PropertyList(-1), 42);
  expectDefaultAnswers<std::int64_t>("hugeAsInt", PropertyList(std::numeric_limits<std::uint64_t>::max()), 42);
  expectDefaultAnswers<std::int32_t>("wideAsInt32", PropertyList(std::int64_t{1} << 40), 42);
  expectDefaultAnswers<std::int32_t>("fractionAsInt", PropertyList(2.5), 42);
  expectDefaultAnswers<double>("boolAsDouble", PropertyList(true), 4.5);
  expectDefaultAnswers<std::string>("dataAsString", PropertyList(corvantis::Data{'a'}), "d");
  expectDefaultAnswers<std::vector<std::string>>("dictAsArray", PropertyList(PropertyList::Dictionary{}), {"d"});
  expectDefaultAnswers<std::vector<bool>>("intsAsBools", PropertyList(Array{PropertyList(1), PropertyList(0)}), {true});
  expectDefaultAnswers<Profile>("stringAsProfile", PropertyList("{}"), Profile{"d", 1});
}

// Numbers written by other tools in the neighbouring numeric form still read.
TEST_P(TypedSettingsTest, NumbersReadAcrossIntegerAndReal) {
  storeRaw("int", PropertyList(7));
  storeRaw("wholeReal", PropertyList(3.0));
  storeRaw("bigReal", PropertyList(1e19));
  auto backend = open();
  EXPECT_EQ(backend->get<double>("int"), 7.0);
  EXPECT_EQ(backend->get<float>("int"), 7.0f);
  EXPECT_EQ(backend->get<std::int32_t>("wholeReal"), 3);
  EXPECT_EQ(backend->get<std::uint64_t>("bigReal"), 10000000000000000000ull);
  EXPECT_EQ(backend->get<std::int64_t>("bigReal"), std::nullopt);
}

TEST_P(TypedSettingsTest, CollectionWithAnElementOfAnotherFormIsAbsentAsAWhole) {
  storeRaw("list", PropertyList(PropertyList::Array{PropertyList("a"), PropertyList(5), PropertyList("c")}));
  storeRaw("map", PropertyList(PropertyList::Dictionary{{"a", PropertyList("x")}, {"b", PropertyList(true)}}));
  auto backend = open();
  backend->registerDefault<std::vector<std::string>>("list", {"default"});
  backend->registerDefault<std::map<std::string, std::string>>("map", {{"d", "default"}});
  EXPECT_EQ(backend->get<std::vector<std::string>>("list"), std::vector<std::string>{"default"});
  EXPECT_EQ((backend->get<std::map<std::string, std::string>>("map")),
            (std::map<std::string, std::string>{{"d", "default"}}));
  WrappedSetting<std::vector<std::string>> list({"declared"}, "list", backend);
  EXPECT_EQ(list.wrappedValue(), std::vector<std::string>{"declared"});
}

// Elements and entries that do not rebuild are dropped; the rest stays.
TEST_P(TypedSettingsTest, UnrebuildableElementsAreDropped) {
  open()->set<std::vector<std::string>>("modes", {"manual", "sideways", "automatic"});
  open()->set<std::map<std::string, std::string>>("byName", {{"home", "automatic"}, {"work", "nope"}});
  const std::string json = R"({"name":"n","port":7})";
  open()->set<std::vector<corvantis::Data>>(
      "profiles", {corvantis::Data{'{', '}'}, corvantis::Data{'x'}, corvantis::Data(json.begin(), json.end())});
  auto backend = open();
  EXPECT_EQ(backend->get<std::vector<Mode>>("modes"), (std::vector<Mode>{Mode::manual, Mode::automatic}));
  EXPECT_EQ((backend->get<std::map<std::string, Mode>>("byName")), (std::map<std::string, Mode>{{"home", Mode::automatic}}));
  EXPECT_EQ(backend->get<std::vector<Profile>>("profiles"), (std::vector<Profile>{Profile{"n", 7}}));
}

// The right form that does not rebuild gives nothing, without falling back to the default.
TEST_P(TypedSettingsTest, RightFormThatDoesNotRebuildGivesNothing) {
  auto backend = open();
  backend->registerDefault("mode", Mode::manual);
  backend->registerDefault("profile", Profile{"fallback", 1});
  backend->set<std::string>("mode", "sideways");
  backend->set<corvantis::Data>("profile", {'{'});
  EXPECT_EQ(backend->get<Mode>("mode"), std::nullopt);
  EXPECT_EQ(backend->get<Profile>("profile"), std::nullopt);
  // The wrapper keeps the program going with its declared default.
  WrappedSetting<Mode> mode(Mode::automatic, "mode", backend);
  EXPECT_EQ(mode.wrappedValue(), Mode::automatic);
  WrappedSettingOptional<Profile> profile("profile", backend);
  EXPECT_EQ(profile.wrappedValue(), std::nullopt);
}

TEST_P(TypedSettingsTest, WrappedSettingRegistersItsDefault) {
  auto backend = open();
  WrappedSetting<bool> flag(true, "flag", backend);
  EXPECT_TRUE(flag.wrappedValue());
  flag.setWrappedValue(false);
  EXPECT_FALSE(open()->get<bool>("flag").value_or(true));  // stored, seen by a new instance
  backend->remove("flag");
  EXPECT_TRUE(flag.wrappedValue());

  // An empty array is a value, not the default.
  WrappedSetting<std::vector<std::string>> list({"x"}, "list", backend);
  EXPECT_EQ(list.wrappedValue(), std::vector<std::string>{"x"});
  list.setWrappedValue({});
  EXPECT_EQ(list.wrappedValue(), std::vector<std::string>{});
  list.modify([](auto& v) { v.push_back("y"); });
  EXPECT_EQ(open()->get<std::vector<std::string>>("list"), std::vector<std::string>{"y"});

  // Declaring registers, it stores nothing.
  WrappedSetting<std::int64_t> count(5, "count", open());
  EXPECT_EQ(open()->get<std::int64_t>("count"), std::nullopt);
}

TEST_P(TypedSettingsTest, OptionalSettingRemovesItsKeyWhenSetToNothing) {
  auto backend = open();
  WrappedSettingOptional<std::string> name("name", backend);
  EXPECT_EQ(name.wrappedValue(), std::nullopt);
  name.setWrappedValue("vpn");
  EXPECT_EQ(open()->get<std::string>("name"), "vpn");
  name.setWrappedValue(std::nullopt);
  EXPECT_EQ(name.wrappedValue(), std::nullopt);
  EXPECT_EQ(open()->get<std::string>("name"), std::nullopt);

  backend->registerDefault<std::string>("name", "registered");
  name.setWrappedValue("again");
  name.setWrappedValue(std::nullopt);
  EXPECT_EQ(name.wrappedValue(), "registered");

  name.modify([](std::optional<std::string>& v) { v = v.value_or("") + "!"; });
  EXPECT_EQ(open()->get<std::string>("name"), "registered!");
}

TEST_P(TypedSettingsTest, RemovedValueReadsAsTheRegisteredDefault) {
  auto backend = open();
  backend->registerDefault<std::string>("key", "default");
  backend->set<std::string>("key", "stored");
  EXPECT_EQ(backend->get<std::string>("key"), "stored");
  backend->remove("key");
  EXPECT_EQ(backend->get<std::string>("key"), "default");
  backend->remove("never-set");
  EXPECT_EQ(backend->get<std::string>("never-set"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Backends, TypedSettingsTest,
                         ::testing::Values(BackendKind{"SettingsUserDefaults", openUserDefaults},
                                           BackendKind{"SettingsXMLFile", openXMLFile}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
