#include "CorvantisCore/IP/ExpectedPrimaryServices.hpp"

#include "platform/foundation/Paths.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/sysconfig/DynamicStore.hpp"

namespace corvantis {
namespace {

using platform::PropertyList;

const std::string* textAt(const PropertyList& dictionary, const char* key) {
  const PropertyList* value = dictionary.find(key);
  return value ? value->asString() : nullptr;
}

// A non-empty list of text, or nothing.
const PropertyList::Array* textList(const PropertyList& dictionary, const char* key) {
  const PropertyList* value = dictionary.find(key);
  if (value == nullptr || !value->isArray() || value->asArray()->empty()) return nullptr;
  for (const auto& element : *value->asArray())
    if (!element.isString()) return nullptr;
  return value->asArray();
}

bool isIntegerOne(const PropertyList* value) { return value != nullptr && value->asInt64() == 1; }

std::optional<PropertyList> dictionaryValue(platform::DynamicStore& store, const std::string& key) {
  auto value = store.copyValue(key);
  if (!value || !value->isDictionary()) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path ExpectedPrimaryServices::monitorControlFile() {
  return platform::Paths::systemDirectory() / "IPMonitor.control.plist";
}

bool ExpectedPrimaryServices::isServiceCouplingEnabled() {
  try {
    auto settings = platform::PropertyListSerialization::readFile(monitorControlFile());
    const PropertyList* disable = settings.find("DisableServiceCoupling");
    return !(disable && disable->asBool() == true);
  } catch (const platform::PropertyListError&) {
    return true;
  }
}

std::optional<ExpectedPrimaryServices::ServiceState> ExpectedPrimaryServices::serviceState(
    IPAddress::Family family, const std::string& serviceId, platform::DynamicStore& store) {
  const char* suffix = family == IPAddress::Family::IPv4 ? "/IPv4" : "/IPv6";
  auto service = dictionaryValue(store, "State:/Network/Service/" + serviceId + suffix);
  if (!service) return std::nullopt;
  const auto* addresses = textList(*service, "Addresses");
  if (addresses == nullptr) return std::nullopt;
  auto address = IPAddress::fromString(*addresses->front().asString(), family);
  if (!address) return std::nullopt;

  std::string gatewayText;
  if (const std::string* router = textAt(*service, "Router")) {
    gatewayText = *router;
  } else if (const auto* destinations = textList(*service, "DestAddresses")) {
    gatewayText = *destinations->front().asString();
  } else {
    return std::nullopt;
  }
  auto gateway = IPAddress::fromString(gatewayText);
  if (!gateway || gateway->family() != family) return std::nullopt;

  const std::string* interface = textAt(*service, "InterfaceName");
  if (interface == nullptr) return std::nullopt;
  auto link = dictionaryValue(store, "State:/Network/Interface/" + *interface + "/Link");
  if (!link) return std::nullopt;
  const PropertyList* active = link->find("Active");
  if (active && active->asBool() == false) return std::nullopt;
  const PropertyList* expensive = link->find("Expensive");

  return ServiceState{*interface, *address, *gateway, isIntegerOne(service->find("OverridePrimary")),
                      expensive && expensive->asBool() == true};
}

std::pair<std::optional<PrimaryServiceEntry>, std::vector<PrimaryServiceEntry>>
ExpectedPrimaryServices::primaryServiceCandidates(IPAddress::Family family, platform::DynamicStore& store) {
  auto global = dictionaryValue(store, "Setup:/Network/Global/IPv4");
  if (!global) global = dictionaryValue(store, "Setup:/Network/Global/IPv6");
  if (!global) return {std::nullopt, {}};
  const PropertyList* order = global->find("ServiceOrder");
  if (order == nullptr || !order->isArray()) return {std::nullopt, {}};
  for (const auto& id : *order->asArray())
    if (!id.isString()) return {std::nullopt, {}};

  const bool coupling = isServiceCouplingEnabled();
  const bool pppOverride = isIntegerOne(global->find("PPPOverridePrimary"));
  std::vector<PrimaryServiceEntry> overriding, first, normal, last, excluded;
  std::int64_t position = -1;
  for (const auto& element : *order->asArray()) {
    const std::string& id = *element.asString();
    // The program's own VPN services.
    if (id.starts_with("com.corvantis.Tamberlyn")) continue;
    ++position;
    auto service = dictionaryValue(store, "Setup:/Network/Service/" + id);
    if (!service) service = dictionaryValue(store, "State:/Network/Service/" + id);
    std::string rankText = "Default";
    if (service)
      if (const std::string* rank = textAt(*service, "PrimaryRank")) rankText = *rank;

    auto s4 = serviceState(IPAddress::Family::IPv4, id, store);
    auto s6 = serviceState(IPAddress::Family::IPv6, id, store);
    const auto& asked = family == IPAddress::Family::IPv4 ? s4 : s6;
    if (!asked) continue;
    if (pppOverride && asked->interfaceName.starts_with("ppp")) rankText = "First";
    bool coupled = coupling;
    if (service)
      if (const PropertyList* value = service->find("IPIsCoupled"); value && value->isBool()) coupled = *value->asBool();

    PrimaryServiceEntry entry;
    entry.serviceId = id;
    entry.interface = asked->interfaceName;
    if (s4) {
      entry.ipv4Address = s4->address;
      entry.ipv4Gateway = s4->gateway;
    }
    if (s6) {
      entry.ipv6Address = s6->address;
      entry.ipv6Gateway = s6->gateway;
    }
    entry.position = position;
    entry.isCoupled = asked->expensive || coupled;

    if (rankText == "Scoped" || rankText == "Never") {
      entry.rank = 0;
      excluded.push_back(std::move(entry));
    } else if (asked->overridePrimary) {
      entry.rank = 0;
      overriding.push_back(std::move(entry));
    } else if (rankText == "First") {
      entry.rank = 1;
      first.push_back(std::move(entry));
    } else if (rankText == "Last") {
      entry.rank = 3;
      last.push_back(std::move(entry));
    } else {
      entry.rank = 2;
      normal.push_back(std::move(entry));
    }
  }

  std::optional<PrimaryServiceEntry> best;
  for (const auto* list : {&overriding, &first, &normal, &last}) {
    if (!list->empty()) {
      best = list->front();
      break;
    }
  }
  std::vector<PrimaryServiceEntry> all;
  for (auto* list : {&overriding, &first, &normal, &last, &excluded})
    all.insert(all.end(), std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
  return {std::move(best), std::move(all)};
}

ExpectedPrimaryServicesResult ExpectedPrimaryServices::getExpectedPrimaryServices() {
  auto store = platform::DynamicStore::create("Tamberlyn");
  if (!store) return {};
  auto [b4, all4] = primaryServiceCandidates(IPAddress::Family::IPv4, *store);
  auto [b6, all6] = primaryServiceCandidates(IPAddress::Family::IPv6, *store);
  ExpectedPrimaryServicesResult result;
  if (b4 && b6 && b4->serviceId != b6->serviceId && (b4->isCoupled || b6->isCoupled) && b4->interface != b6->interface) {
    bool six = b6->rank < b4->rank || (b6->rank == b4->rank && b6->position < b4->position);
    const PrimaryServiceEntry& winner = six ? *b6 : *b4;
    if (!winner.ipv6Gateway) {
      result.ipv4 = winner;
    } else if (!winner.ipv4Gateway) {
      result.ipv6 = winner;
    } else {
      result.ipv4 = winner;
      result.ipv6 = winner;
    }
  } else {
    result.ipv4 = b4;
    result.ipv6 = b6;
  }
  result.ipv4All = std::move(all4);
  result.ipv6All = std::move(all6);
  return result;
}

}  // namespace corvantis
