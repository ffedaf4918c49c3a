#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CorvantisCore/IP/NetworkServiceCleanup.hpp"
#include "tests/support/StoreTestSupport.hpp"

namespace corvantis {
namespace {

using platform::NetworkPreferences;
using platform::PropertyList;
using Dict = PropertyList::Dictionary;
using Array = PropertyList::Array;

class NetworkServiceCleanupTest : public platform::testing::StoreFolders {
 protected:
  static Dict service(const std::string& device) { return Dict{{"Interface", Dict{{"DeviceName", device}}}}; }
  static Dict set(Dict links, Array order) {
    return Dict{{"Network", Dict{{"Service", std::move(links)},
                                 {"Global", Dict{{"IPv4", Dict{{"ServiceOrder", std::move(order)}}}}}}}};
  }
  void write(const Dict& services, const Dict& sets) {
    auto preferences = NetworkPreferences::create("fixture");
    preferences->setValue("NetworkServices", services);
    preferences->setValue("Sets", sets);
    ASSERT_TRUE(preferences->commitChanges());
  }
  static PropertyList::Dictionary sets() { return *NetworkPreferences::create("check")->getValue("Sets")->asDictionary(); }
  static ino_t fileIdentity() {
    struct stat info {};
    return ::stat(NetworkPreferences::preferencesFile().c_str(), &info) == 0 ? info.st_ino : 0;
  }
  static std::string cleanUp() {
    ::testing::internal::CaptureStdout();
    NetworkServiceCleanup::manuallyCleanupUnlinkedServicesInSets();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(NetworkServiceCleanupTest, UnlinkedIdentifiersLeaveEverySetOnce) {
  write(Dict{{"A", service("en0")}},
        Dict{{"S1", set(Dict{{"A", Dict{}}, {"Gone", Dict{}}}, Array{"Gone", "A", "Twice", "Twice"})},
             {"S2", set(Dict{}, Array{"Gone"})},
             {"Odd", "not a set"}});
  EXPECT_EQ(cleanUp(),
            "Leftover invalid service link cleaned up: Gone\n"
            "Leftover invalid service link cleaned up: Twice\n");
  auto after = sets();
  EXPECT_EQ(after["S1"], PropertyList(set(Dict{{"A", Dict{}}}, Array{"A", "Twice"})))
      << "only the first of a repeated identifier goes in one run";
  EXPECT_EQ(after["S2"], PropertyList(set(Dict{}, Array{})));
  EXPECT_EQ(after["Odd"], PropertyList("not a set"));
}

TEST_F(NetworkServiceCleanupTest, RemovedLinksTakeTheFirstOrEveryPlaceInTheOrder) {
  using Occurrences = NetworkServiceCleanup::Occurrences;
  struct Case {
    const char* name;
    Array order;
    Occurrences occurrences;
    Array expected;
  } cases[] = {
      {"first of two", Array{"V", "A", "V"}, Occurrences::first, Array{"A", "V"}},
      {"every one of two", Array{"V", "A", "V"}, Occurrences::every, Array{"A"}},
      {"every one, side by side", Array{"A", "V", "V"}, Occurrences::every, Array{"A"}},
      {"every one of the only kind", Array{"V", "V"}, Occurrences::every, Array{}},
      {"none there", Array{"A"}, Occurrences::every, Array{"A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(Dict{{"A", service("en0")}}, Dict{{"S1", set(Dict{{"A", Dict{}}, {"V", Dict{}}}, c.order)}});
    auto preferences = NetworkPreferences::create("caller");
    NetworkServiceCleanup::removeServiceLinks("V", *preferences, c.occurrences);
    EXPECT_EQ(*preferences->getValue("Sets"), PropertyList(Dict{{"S1", set(Dict{{"A", Dict{}}}, c.expected)}}));
  }
}

TEST_F(NetworkServiceCleanupTest, NothingUnlinkedCommitsNothing) {
  write(Dict{{"A", service("en0")}}, Dict{{"S1", set(Dict{{"A", Dict{}}}, Array{"A"})}});
  ino_t before = fileIdentity();
  EXPECT_EQ(cleanUp(), "");
  EXPECT_EQ(fileIdentity(), before);

  // With no services at all, every link is unlinked.
  write(Dict{}, Dict{{"S1", set(Dict{{"A", Dict{}}}, Array{"A"})}});
  EXPECT_EQ(cleanUp(), "Leftover invalid service link cleaned up: A\n");
  EXPECT_EQ(sets()["S1"], PropertyList(set(Dict{}, Array{})));
}

TEST_F(NetworkServiceCleanupTest, RemoveServiceTakesTheInterfacesServiceAndItsLinks) {
  write(Dict{{"A", service("en0")}, {"V", service("en20")}, {"W", service("en20")}},
        Dict{{"S1", set(Dict{{"A", Dict{}}, {"V", Dict{}}, {"W", Dict{}}}, Array{"V", "A", "W"})}});
  auto found = NetworkServiceCleanup::findService("en20");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->serviceId, "V");
  EXPECT_FALSE(NetworkServiceCleanup::findService("en99"));

  NetworkServiceCleanup::removeService("en20", std::string("W"));
  auto preferences = NetworkPreferences::create("check");
  auto services = preferences->copyAllServices();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].serviceId, "A");
  EXPECT_EQ(sets()["S1"], PropertyList(set(Dict{{"A", Dict{}}}, Array{"A"})));

  // A name that no service has still commits (the file is replaced) and changes nothing.
  ino_t before = fileIdentity();
  NetworkServiceCleanup::removeService("en99", std::nullopt);
  EXPECT_NE(fileIdentity(), before);
  EXPECT_EQ(sets()["S1"], PropertyList(set(Dict{{"A", Dict{}}}, Array{"A"})));
}

}  // namespace
}  // namespace corvantis
