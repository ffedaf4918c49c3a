/*
 * Builds, searches, sorts, stores and deletes the tree of folders and connections behind the
 * status menu. Stored entries become nodes through createObjectsFromPref, which hands them to
 * insertObject, and preferenceArray turns the tree back into entries for savePreferences. Moves
 * and deletions work in two steps: the child list first, then the menu rows once the node lock
 * taken for the list is released, because row work may wait for the main thread. A connection node
 * holds only a uid, which treeConnection resolves through the application's manager. Hooks and the
 * root pointer are class-wide and sit behind one mutex.
 */
#include "Tamberlyn/StatusMenu/MenuObject.hpp"

#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <thread>

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/ApplicationContext.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Menu.hpp"

namespace tamberlyn {

namespace {

// Guards the class-wide values below, whose accessors return bare references: hold it while using
// one. It is not recursive, so hooks are copied out under it and called after it is released.
std::mutex& classMutex() {
  static std::mutex m;
  return m;
}
// Weak, so registering a root does not keep it alive; whoever made the root has to hold it.
std::weak_ptr<MenuObject>& sharedRoot() {
  static std::weak_ptr<MenuObject> r;
  return r;
}
TreeKeychain& keychain() {
  static TreeKeychain k;
  return k;
}
TreeApplication& treeApplication() {
  static TreeApplication a;
  return a;
}
MenuObject::DetailsItemAction& detailsItemAction() {
  static MenuObject::DetailsItemAction a;
  return a;
}
// Empty until setDisconnectWait is called; deleteConnectionData then falls back to sleeping.
std::function<void(std::chrono::milliseconds)>& disconnectWait() {
  static std::function<void(std::chrono::milliseconds)> w;
  return w;
}

// Draws 32 hex digits in groups of 8, 4, 4, 4 and 12. The generator is per thread and seeded once,
// so no lock is needed.
std::string newUUID() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int> nibble(0, 15);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    int v = nibble(random);
    if (i == 12) v = 4;                    // version 4
    // Keeps the low two bits and sets the top one, which gives 8, 9, A or B: a drawn 14 has low
    // bits 2, and 8 | 2 is 10, written A.
    if (i == 16) v = 8 | (v & 3);          // the variant bits
    out += digits[v];
  }
  return out;
}

// Lower case by the default case mapping, then NFC; UTF-8 bytes compare as scalar values do.
std::string sortKey(const std::string& name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status) && nfc) {
    // Composing makes an e followed by a combining acute accent equal to the single accented
    // letter. If ICU fails, the lower-cased text serves as the key. Digits compare as characters,
    // so "item10" sorts before "item2".
    icu::UnicodeString normalised = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = normalised;
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

// A data folder name taken from stored input is used only when it names one folder inside
// the connections folder.
bool isPlainFolderName(const std::string& name) {
  // The name is joined to a path that is then removed recursively. An empty name or "." would mean
  // the folder holding the connections, ".." the one above it, a slash could lead elsewhere, and a
  // NUL would cut the path short in system calls.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::shared_ptr<VPNGUIConnection> treeConnection(const std::string& uid) {
  // application() returns a copy, so the class mutex is free again while the manager hook runs and
  // its queue is waited for.
  auto app = MenuObject::application();
  auto manager = app.manager ? app.manager() : nullptr;
  if (!manager) return nullptr;
  return manager->connectionsQueue->syncResult([&] { return manager->connection(uid); });
}

// --- the connection as a row reads it ------------------------------------------------------------

std::optional<std::string> ConnectionRowAdapter::displayName() const {
  // The local pointer keeps the connection alive until the call returns, even if its last other
  // owner lets go meanwhile.
  auto c = connection();
  auto configuration = c ? c->vpnConfiguration() : nullptr;
  return configuration ? configuration->displayName() : std::nullopt;
}
MenuRowConnection::StateWithReason ConnectionRowAdapter::stateWithReason() const {
  auto c = connection();
  if (!c) return {};
  auto s = c->stateWithReason();
  // The cast goes through the number, so both State enumerations must give the same number to the
  // same state; change them together.
  return {static_cast<State>(static_cast<int>(s.state)), s.reason.value_or("")};
}
std::optional<corvantis::IPNetwork> ConnectionRowAdapter::ipv4Address() const {
  auto c = connection();
  return c ? c->ipv4Address : std::nullopt;
}
std::optional<corvantis::IPNetwork> ConnectionRowAdapter::ipv6Address() const {
  auto c = connection();
  return c ? c->ipv6Address : std::nullopt;
}
std::string ConnectionRowAdapter::connectedTimeShortDescription() const {
  auto c = connection();
  return c ? c->connectedTimeShortDescription() : std::string();
}
std::pair<std::string, std::string> ConnectionRowAdapter::trafficRateStrings() const {
  auto c = connection();
  return c ? c->trafficRateStrings() : std::pair<std::string, std::string>{"0 KB", "0 KB"};
}
std::pair<std::string, std::string> ConnectionRowAdapter::menuTrafficTotalStrings() const {
  auto c = connection();
  return c ? c->menuTrafficTotalStrings() : std::pair<std::string, std::string>{"0 KB", "0 KB"};
}
std::vector<std::uint64_t> ConnectionRowAdapter::trafficInRates() const {
  auto c = connection();
  auto rates = c ? c->trafficInRates() : std::nullopt;
  // Without a connection or without rates the row gets a full-length history of zeros, not an
  // empty list.
  return rates.value_or(std::vector<std::uint64_t>(VPNGUIConnection::trafficHistoryLength, 0));
}
std::vector<std::uint64_t> ConnectionRowAdapter::trafficOutRates() const {
  auto c = connection();
  auto rates = c ? c->trafficOutRates() : std::nullopt;
  return rates.value_or(std::vector<std::uint64_t>(VPNGUIConnection::trafficHistoryLength, 0));
}

// --- nodes ---------------------------------------------------------------------------------------

MenuObject::MenuObject(std::string name, std::string type, Options options, bool rootObject)
    : options(std::move(options)), root(rootObject), uuid_(newUUID()), type_(std::move(type)), name_(std::move(name)) {}

MenuObject::~MenuObject() = default;

std::shared_ptr<MenuObject> MenuObject::create(std::string name, std::string type, Options options, bool rootObject) {
  // The constructor is private, which make_shared cannot reach. Nodes have to be owned by a
  // shared_ptr, since setName, insertObject and deleteSelf take pointers from the node itself.
  std::shared_ptr<MenuObject> node(new MenuObject(std::move(name), std::move(type), std::move(options), rootObject));
  if (rootObject) {
    std::lock_guard guard(classMutex());
    sharedRoot() = node;
  }
  return node;
}

ConnectionTreeNodeFactory MenuObject::factory() {
  return [](const std::string& name, const std::string& type, const Options& options, bool root) {
    return std::static_pointer_cast<ConnectionTreeNode>(create(name, type, options, root));
  };
}

std::shared_ptr<MenuObject> MenuObject::shared() {
  std::lock_guard guard(classMutex());
  return sharedRoot().lock();
}

const std::shared_ptr<platform::DispatchQueue>& MenuObject::activeQueue() {
  static const std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create(activeQueueLabel);
  return queue;
}

void MenuObject::setKeychain(TreeKeychain k) {
  std::lock_guard guard(classMutex());
  keychain() = std::move(k);
}

void MenuObject::setApplication(TreeApplication application) {
  std::lock_guard guard(classMutex());
  treeApplication() = std::move(application);
}

// Returns a copy so that callers run the hooks without the class mutex; a hook may then call back
// into these static functions without deadlock.
TreeApplication MenuObject::application() {
  std::lock_guard guard(classMutex());
  return treeApplication();
}

std::shared_ptr<MenuObject> MenuObject::nodeOfDetailsItem(const platform::MenuItem& item) {
  // The pointer form of any_cast gives null for an item that carries something else, where the
  // reference form would throw. A node that has gone also gives null, through lock().
  const auto* node = std::any_cast<std::weak_ptr<MenuObject>>(&item.representedObject());
  return node ? node->lock() : nullptr;
}

std::shared_ptr<platform::MenuItem> MenuObject::detailsItemOfConnection(const std::shared_ptr<ConnectionTreeNode>& root,
                                                                        const std::string& uid) {
  auto tree = std::dynamic_pointer_cast<MenuObject>(root);
  if (!tree) return nullptr;
  // Folders are skipped because a folder's title is free text and could equal a uid.
  auto node = tree->searchByName(uid, true);
  return node ? node->detailsMenuItem : nullptr;
}

void MenuObject::setDetailsItemAction(DetailsItemAction action) {
  std::lock_guard guard(classMutex());
  detailsItemAction() = std::move(action);
}

MenuObject::DetailsItemAction MenuObject::currentDetailsItemAction() {
  std::lock_guard guard(classMutex());
  return detailsItemAction();
}

void MenuObject::setDisconnectWait(std::function<void(std::chrono::milliseconds)> wait) {
  std::lock_guard guard(classMutex());
  disconnectWait() = std::move(wait);
}

// A folder's name and options are written on the main thread and read on the connections'
// threads (scripts, shared login, reconnect): both are read and written under `lock`.
std::string MenuObject::name() const {
  std::lock_guard guard(const_cast<MenuObject&>(*this).lock);
  return name_;
}

void MenuObject::setName(std::string name) {
  {
    std::lock_guard guard(lock);
    name_ = name;
  }
  // The node's lock is already released here: the main thread may need it before it gets to this
  // block. The captured pointer keeps the node alive while waiting.
  auto self = shared_from_this();
  corvantis::syncOnMain([self, name] {
    if (self->cocoaMenuItem) {
      self->cocoaMenuItem->titleField()->setStringValue(name);
      self->cocoaMenuItem->updateMinimumWidth();
    }
    if (self->detailsMenuItem) self->detailsMenuItem->setTitle(name);
  });
}

std::string MenuObject::displayName() const {
  // Works on a copy of the name, so this node's own lock is not held while treeConnection waits
  // for the manager's queue.
  const std::string stored = name();
  if (isFolder()) return stored;
  if (auto connection = treeConnection(stored)) return connection->name();
  return stored;
}

std::optional<std::string> MenuObject::option(const std::string& key) const {
  std::lock_guard guard(const_cast<MenuObject&>(*this).lock);
  auto it = options.find(key);
  // A missing key and a value of another type look the same to the caller: both give nullopt.
  if (it == options.end() || !it->second.asString()) return std::nullopt;
  return *it->second.asString();
}

std::optional<platform::Data> MenuObject::optionData(const std::string& key) const {
  std::lock_guard guard(const_cast<MenuObject&>(*this).lock);
  auto it = options.find(key);
  if (it == options.end() || !it->second.asData()) return std::nullopt;
  return *it->second.asData();
}

std::optional<std::size_t> MenuObject::indexOfSubObject(const ConnectionTreeNode& child) const {
  auto& self = const_cast<MenuObject&>(*this);
  std::lock_guard guard(self.lock);
  for (std::size_t i = 0; i < subObjects.size(); ++i)
    if (subObjects[i].get() == &child) return i;
  return std::nullopt;
}

// --- insert and remove -----------------------------------------------------------------------------

void MenuObject::insertObject(const std::shared_ptr<ConnectionTreeNode>& child, std::int64_t position, bool needsLock) {
  // A node of another class casts to null, which the other overload ignores.
  insertObject(std::dynamic_pointer_cast<MenuObject>(child), position, needsLock);
}

// Puts the child into the list and then has its rows moved or built. A former parent's list is not
// touched, so a node being moved must first be taken out with removeWithNeedsLock. Null and the
// node itself are ignored.
void MenuObject::insertObject(const std::shared_ptr<MenuObject>& child, std::int64_t position, bool needsLock) {
  if (!child || child.get() == this) return;
  std::int64_t index = 0;
  bool hasRows = false;
  {
    std::unique_lock guard(lock, std::defer_lock);
    // Pass false only when this thread already holds the lock: std::mutex cannot be taken twice by
    // one thread.
    if (needsLock) guard.lock();
    const auto count = static_cast<std::int64_t>(subObjects.size());
    // A negative or too large position appends: with 3 children, -1 and 7 both become 3, while 0
    // to 3 are used as given.
    index = position < 0 || position > count ? count : position;
    // Tells a node that is being moved, whose rows exist and only need placing, from a new one
    // whose rows have yet to be built.
    hasRows = child->rowsBuilt_;
    child->parent_ = weak_from_this();
    subObjects.insert(subObjects.begin() + index, child);
  }
  // The rows are placed after the lock is released: the main thread may be searching the tree.
  if (hasRows)
    putBackRows(child, index);
  else
    createMenuItems(child, -1);
  updateConnectionSeparator();
}

// Takes this node out of its parent's list and rows, leaving its own children in place; without a
// parent it does nothing. needsLock concerns the parent's lock, not this node's. The caller must
// hold a shared_ptr to the node, as the erased entry may otherwise be its last owner.
void MenuObject::removeWithNeedsLock(bool needsLock) {
  auto parentNode = parent();
  if (!parentNode) return;
  {
    std::unique_lock guard(parentNode->lock, std::defer_lock);
    if (needsLock) guard.lock();
    if (auto i = objectArrayFirstIndex(parentNode->subObjects, this))
      parentNode->subObjects.erase(parentNode->subObjects.begin() + static_cast<std::ptrdiff_t>(*i));
    parent_.reset();
  }
  parentNode->takeOutRows(shared_from_this());
}

// --- searches --------------------------------------------------------------------------------------

namespace {
// Walks depth first and tests a node before what lies below it: for a root with folder F holding
// a, then b, the order is F, a, b. The starting node itself is not tested. Locks stay held along
// the path down, parent before child.
template <class Match>
std::shared_ptr<MenuObject> searchBelow(MenuObject& node, const Match& match) {
  std::lock_guard guard(node.lock);
  for (const auto& child : node.subObjects) {
    // The child's own lock is still free here, so a match may call name(), which takes it. A match
    // must not lock an ancestor, as those are held.
    if (match(*child)) return child;
    if (auto hit = searchBelow(*child, match)) return hit;
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<MenuObject> MenuObject::searchById(const std::string& uuid) {
  return searchBelow(*this, [&](const MenuObject& n) { return n.uuid_ == uuid; });
}

std::shared_ptr<MenuObject> MenuObject::searchByName(const std::string& name, bool ignoreFolders) {
  return searchBelow(*this, [&](const MenuObject& n) { return n.name() == name && !(ignoreFolders && n.isFolder()); });
}

std::shared_ptr<MenuObject> MenuObject::searchForFirstObject() {
  return searchBelow(*this, [](const MenuObject& n) { return !n.isFolder(); });
}

bool MenuObject::isSubObject(const ConnectionTreeNode& node) {
  // Looks at any depth and compares addresses; a node is not a sub-object of itself.
  return searchBelow(*this, [&](const MenuObject& n) { return &n == &node; }) != nullptr;
}

// --- sort ------------------------------------------------------------------------------------------

void MenuObject::sortSubObjects(const std::optional<std::vector<std::shared_ptr<MenuObject>>>& nodes, bool recursive) {
  struct Move {
    std::shared_ptr<MenuObject> node;
    std::shared_ptr<MenuObject> from;
    std::int64_t index;
  };
  std::vector<Move> moves;
  std::vector<std::shared_ptr<MenuObject>> run;
  {
    std::lock_guard guard(lock);
    run = nodes ? *nodes : subObjects;
    std::erase(run, nullptr);
    if (run.empty()) return;
    // The display names ask the manager for connections; its queue never waits on the tree.
    std::vector<std::pair<std::string, std::shared_ptr<MenuObject>>> keyed;
    for (const auto& node : run) keyed.emplace_back(sortKey(node->displayName()), node);
    // Stable, so nodes with equal keys keep the order they were given in.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::int64_t start = 0;
    // The place is that of the first node as passed in, not of the leftmost one, and 0 if that
    // node is not a child here. It is read before the erasing below shifts the list.
    if (auto first = objectArrayFirstIndex(subObjects, run.front().get())) start = static_cast<std::int64_t>(*first);
    for (const auto& [key, node] : keyed) {
      auto from = node->parent();
      if (from) {
        // Only the receiver's lock is held; another parent's list changes without its lock, as
        // a selection always comes from one parent.
        auto& list = from->subObjects;
        if (auto i = objectArrayFirstIndex(list, node.get())) list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i));
      }
      node->parent_.reset();
      moves.push_back({node, from, 0});
    }
    // Erasing may have left the list shorter than the remembered place. In x, D, y, B with B
    // passed first, the place is 3, but only x and y remain, so the block starts at 2.
    start = std::clamp<std::int64_t>(start, 0, static_cast<std::int64_t>(subObjects.size()));
    for (auto& move : moves) {
      move.index = start++;
      move.node->parent_ = weak_from_this();
      subObjects.insert(subObjects.begin() + move.index, move.node);
    }
  }
  // Rows follow outside the lock, in the new order.
  for (const auto& move : moves) {
    // Uses the parent remembered before the move, since parent_ already points to this node.
    if (move.from) move.from->takeOutRows(move.node);
    if (move.node->rowsBuilt_)
      putBackRows(move.node, move.index);
    else
      createMenuItems(move.node, -1);
    move.node->refreshHiddenStatus();
  }
  updateConnectionSeparator();
  // Runs after this node's lock is released; each folder then locks its own list.
  if (recursive)
    for (const auto& move : moves)
      if (move.node->isFolder()) move.node->sortSubObjects(std::nullopt, true);
}

// --- stored form -----------------------------------------------------------------------------------

std::vector<MenuObject::Entry> MenuObject::preferenceArray() {
  std::lock_guard guard(lock);
  std::vector<Entry> out;
  for (const auto& child : subObjects) {
    platform::PropertyList::Array children;
    // The child locks itself during this call and has released its lock on return. Taking
    // childGuard any earlier would deadlock, as the mutex is not recursive.
    for (auto& entry : child->preferenceArray()) children.emplace_back(std::move(entry));
    std::lock_guard childGuard(child->lock);
    out.push_back({{"type", child->type_}, {"name", child->name_}, {"children", std::move(children)},
                   {"options", child->options}});
  }
  return out;
}

void MenuObject::savePreferences() {
  auto app = ApplicationContext::current();
  // Demo mode leaves the stored order untouched.
  if (app && app->demoMode) return;
  auto settings = UserSettings::shared();
  if (!settings) return;
  // The receiver's children replace the whole stored order, so this has to be called on the root.
  settings->connectionOrder.setWrappedValue(corvantis::SettingsDictionaryAnyArrayType{preferenceArray()});
}

void MenuObject::createObjectsFromPref(const std::vector<Entry>& entries) {
  // Wraps each entry as a one-element array so that both stored shapes go through the same checks.
  for (const auto& entry : entries) createObjectsFromPref(platform::PropertyList::Array{platform::PropertyList(entry)});
}

void MenuObject::createObjectsFromPref(const platform::PropertyList::Array& entries) {
  for (const auto& element : entries) {
    const auto* entry = element.asDictionary();
    if (!entry || entry->empty()) continue;
    // Gives null for a missing key as well as for a value that is not text. The pointer refers
    // into the entry and stays valid only as long as that does.
    auto text = [&](const char* key) -> const std::string* {
      auto it = entry->find(key);
      return it == entry->end() ? nullptr : it->second.asString();
    };
    const std::string* name = text("name");
    const std::string* type = text("type");
    // An entry without a text name and type is dropped along with its children; the entries after
    // it are still read.
    if (!name || !type) continue;
    Options nodeOptions;
    if (auto it = entry->find("options"); it != entry->end() && it->second.asDictionary())
      nodeOptions = *it->second.asDictionary();
    auto node = create(*name, *type, std::move(nodeOptions), false);
    // The folder joins the tree before its children are read, so rows are requested from the top
    // down. Children listed under a node that is not a folder are ignored.
    insertObject(node, -1, true);
    if (node->isFolder())
      if (auto it = entry->find("children"); it != entry->end() && it->second.asArray())
        node->createObjectsFromPref(*it->second.asArray());
  }
}

// --- deletion --------------------------------------------------------------------------------------

void MenuObject::deleteConnectionData(const MenuObject& node) {
  if (node.isFolder()) return;
  const std::string uid = node.name_;
  if (auto connection = treeConnection(uid)) {
    if (connection->stateWithReason().state != VPNGUIConnection::State::disconnected) {
      connection->disconnect(true, std::string("Connection Deleted"));
      std::function<void(std::chrono::milliseconds)> wait;
      {
        std::lock_guard guard(classMutex());
        wait = disconnectWait();
      }
      if (!wait) wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
      // Looks up to 60 times with 500 ms between, so about 30 seconds with the default wait. The
      // deletion goes on afterwards even if the connection has not disconnected.
      for (int i = 0; i < disconnectWaitAttempts; ++i) {
        if (connection->stateWithReason().state == VPNGUIConnection::State::disconnected) break;
        wait(disconnectWaitInterval);
      }
    }
  }

  const auto folder = Application::userSupportFolder() / "OpenVPN" / uid;
  bool removed = false;
  if (isPlainFolderName(uid)) {
    // remove_all does not follow a symbolic link: a link named by the uid goes, not its target.
    std::error_code error;
    // On failure remove_all returns the largest count, which is above 0, so the error code has to
    // be checked too. A folder that was not there gives 0 without an error and still leads to the
    // warning below.
    removed = std::filesystem::remove_all(folder, error) > 0 && !error;
  } else {
    std::cout << "Warning: refused to delete connection data for the unusable name \"" << uid << "\"" << std::endl;
  }
  if (!removed && isPlainFolderName(uid))
    std::cout << "Warning: The connection data at \"" << "file://" + folder.string()
              << "\" could not be deleted" << std::endl;

  // The hooks are copied under the mutex and called without it.
  TreeKeychain k;
  {
    std::lock_guard guard(classMutex());
    k = keychain();
  }
  if (k.deleteLogin) k.deleteLogin(node.type_, uid);
  if (k.deletePassword) k.deletePassword(node.type_, "Private Key", uid);

  auto app = application();
  // The entry goes last, after the connection has had its time to disconnect. Capturing by
  // reference works because sync returns only after the block has run.
  if (auto manager = app.manager ? app.manager() : nullptr)
    manager->connectionsQueue->sync([&] { manager->removeConnection(uid); });
}

// Deletes a subtree from the bottom up: for folder F holding a and b, first b goes, then a, then
// F. The reference passed in must not be to an element of subObjects, because that element is
// erased below while the child is still needed.
void MenuObject::deleteChild(const std::shared_ptr<MenuObject>& child) {
  deleteConnectionData(*child);
  // The children go last first; each is taken out of this node's list under the lock, and its
  // rows (and the disconnect waits below it) are handled without the lock.
  for (;;) {
    std::shared_ptr<MenuObject> last;
    {
      std::lock_guard guard(child->lock);
      if (child->subObjects.empty()) break;
      // A copy, which keeps the node alive after its list entry is erased. The recursive call
      // shortens this list by one, and that is what ends the loop.
      last = child->subObjects.back();
    }
    child->deleteChild(last);
  }
  {
    std::lock_guard guard(lock);
    if (auto i = objectArrayFirstIndex(subObjects, child.get()))
      subObjects.erase(subObjects.begin() + static_cast<std::ptrdiff_t>(*i));
    child->parent_.reset();
  }
  // Comes after the lock is released, since taking out rows waits for the main thread.
  takeOutRows(child);
}

void MenuObject::deleteSelf() {
  // A root or detached node has no parent and is left alone. The pointer made for the call below
  // keeps this node alive until its rows are gone.
  auto parentNode = parent();
  if (!parentNode) return;
  parentNode->deleteChild(shared_from_this());
  // Done once for the whole subtree, as deleteChild does not do it.
  updateConnectionSeparator();
}

}  // namespace tamberlyn
