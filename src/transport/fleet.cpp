/*
 * Spreads pools of chats over several relays, with one Client per relay URL, and presents them as
 * a single transport. Apply turns a plan into clients, and calls about one chat or mailbox go to
 * the client whose pool matches the id's prefix, while totals and hooks cover all clients. The
 * fleet keeps hooks, settings and subscriptions itself, so that a client made later starts with
 * the same ones. mu_ guards this state; many calls copy client pointers under it and use them
 * after releasing it. Run may come before or after Apply.
 */
#include "transport/fleet.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "transport/pools.h"

namespace vox::transport {

namespace {

// The text before the first colon, or the whole id without one.
std::string_view routingSlug(std::string_view chat) {
  // "team:42" gives "team" and "team" gives itself, while ":42" gives an empty slug, which
  // urlForLocked refuses. The view points into the argument and must not outlive it.
  size_t colon = chat.find(':');
  return colon == chat.npos ? chat : chat.substr(0, colon);
}

// Returned when the slug is empty or the fleet has no client; a chat of an unknown pool falls back
// to the first relay instead.
Error noRelay(const std::string& chat) {
  return Errorf("transport: чат %s некому обслуживать: реле для его пула нет", chat);
}

Error noMailboxRelay(const std::string& chat) {
  return Errorf("transport: ящик %s некому обслуживать: реле для его пула нет", chat);
}

}  // namespace

Fleet::Fleet(ClientOptions clientOptions) : clientOptions_(std::move(clientOptions)) {}

Fleet::~Fleet() {
  Stop();
  // The hook holds a plain pointer to this fleet, so it is taken off before the clients are
  // stopped and the members go.
  for (const auto& c : inOrder()) c->SetBacklogClearHook(nullptr);
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [url, c] : clients_) all.push_back(c);
  }
  for (const auto& c : all) c->Stop();
  // Tasks started by Run and Apply are waited for last, after their context is cancelled and the
  // clients are told to stop.
  running_.Wait();
}

void Fleet::Run(const Context& ctx) {
  std::vector<std::shared_ptr<Client>> clients;
  Context runCtx;
  {
    // Storing ctx_ and taking the snapshot under one lock leaves no gap: a client is either in the
    // snapshot or made by an Apply that sees ctx_ and starts it itself. A second Run without a
    // Stop between does nothing.
    std::lock_guard lk(mu_);
    if (cancel_) return;
    CancelFunc cancel;
    std::tie(runCtx, cancel) = WithCancel(ctx);
    ctx_ = runCtx;
    cancel_ = std::move(cancel);
    clients = inOrderLocked();
  }
  for (const auto& c : clients) start(c, runCtx);
}

void Fleet::start(const std::shared_ptr<Client>& c, const Context& ctx) {
  // The task holds its own reference, so a client dropped by Apply lives until its Run returns.
  running_.Go([c, ctx] { c->Run(ctx).Ignore(); });
}

void Fleet::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    // Taking the function out makes a repeated Stop harmless, and it is called below without the
    // lock. Stop does not wait for the tasks; Wait does.
    cancel = std::exchange(cancel_, nullptr);
  }
  if (cancel) cancel();
}

void Fleet::Wait() { running_.Wait(); }

void Fleet::Apply(const std::vector<PoolAt>& plan, const std::string& home) {
  std::vector<std::string> urls;
  std::map<std::string, std::vector<PoolCreds>> groups;
  for (const auto& p : plan) {
    // A pool without an address belongs to the home relay. If neither address is known, the pool
    // is skipped and the rest of the plan still applies.
    const std::string& url = p.URL.empty() ? home : p.URL;
    if (url.empty()) {
      log::Warn("пул без адреса реле и без домашнего — пропущен", {{"pool", p.Creds.Slug}});
      continue;
    }
    auto [it, fresh] = groups.try_emplace(url);
    if (fresh) urls.push_back(url);
    it->second.push_back(p.Creds);
  }
  // Home goes first because Home() and the fallback of urlForLocked take the front of order_. With
  // home h, the order x, h becomes h, x. If home has no pool in the plan, the first relay named
  // stays in front.
  if (groups.count(home) && urls.front() != home) {
    std::erase(urls, home);
    urls.insert(urls.begin(), home);
  }

  // Stopped clients go after the lock is released: the last reference may
  // wait for a timer that calls back into the fleet.
  std::vector<std::shared_ptr<Client>> dropped;
  // Declared after dropped, so on return the mutex is released before those references are.
  std::lock_guard lk(mu_);
  order_ = urls;
  for (const auto& url : order_) {
    std::vector<PoolCreds> group;
    std::set<std::string> groupIDs;
    for (const auto& p : groups[url]) {
      // Pools repeated under one relay are reduced to the first with each ID.
      if (groupIDs.insert(ID(p)).second) group.push_back(p);
    }
    auto it = clients_.find(url);
    if (it != clients_.end()) {
      const auto& c = it->second;
      std::set<std::string> held;
      for (const auto& p : c->KnownPools()) held.insert(ID(p));
      // New pools are added before old ones are removed. Going from pools a, b to b, c adds c,
      // leaves b alone and then removes a.
      for (const auto& p : group) {
        if (!held.count(ID(p))) c->AddPool(p);
      }
      for (const auto& id : held) {
        if (!groupIDs.count(id)) c->RemovePool(id);
      }
      continue;
    }
    auto c = NewClient(url, group, clientOptions_);
    clients_[url] = c;
    // Hooks and settings are in place before the client is started. Before Run there is no ctx_,
    // so the client is only created and Run starts it later.
    wireLocked(c);
    if (ctx_) start(c, *ctx_);
    // The serving relay is computed over the clients made so far, so a chat
    // may be subscribed on an earlier relay too until its own is made.
    for (const auto& chat : subs_) {
      if (urlForLocked(chat) != url) continue;
      // Subscribing goes to a task, so this thread does not do it while holding mu_.
      running_.Go([c, chat] { c->Subscribe(chat).Ignore(); });
    }
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (groups.count(it->first)) {
      ++it;
      continue;
    }
    log::Info("реле больше не держит ни одного пула — гасим", {{"url", it->first}});
    it->second->Stop();
    // Keeps the client alive past the erase, so that its last reference is not released here under
    // the lock.
    dropped.push_back(it->second);
    it = clients_.erase(it);
  }
}

std::shared_ptr<Client> Fleet::TEST_Client(const std::string& url) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(url);
  return it == clients_.end() ? nullptr : it->second;
}

std::shared_ptr<Client> Fleet::Home() {
  std::lock_guard lk(mu_);
  if (order_.empty()) return nullptr;
  auto it = clients_.find(order_.front());
  return it == clients_.end() ? nullptr : it->second;
}

std::string Fleet::urlForLocked(const std::string& chat) const {
  std::string_view slug = routingSlug(chat);
  // The empty result matches no client, because Apply never stores one under an empty URL; callers
  // then report that no relay serves the chat.
  if (slug.empty()) return {};
  for (const auto& url : order_) {
    auto it = clients_.find(url);
    if (it == clients_.end()) continue;
    for (const auto& p : it->second->KnownPools()) {
      if (p.Slug == slug) return url;
    }
  }
  // No relay holds a pool with this slug, so the first in order takes the chat.
  return order_.empty() ? std::string() : order_.front();
}

std::shared_ptr<Client> Fleet::clientFor(const std::string& chat) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(urlForLocked(chat));
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Client>> Fleet::inOrderLocked() const {
  std::vector<std::shared_ptr<Client>> out;
  for (const auto& url : order_) {
    auto it = clients_.find(url);
    if (it != clients_.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<std::shared_ptr<Client>> Fleet::inOrder() {
  std::lock_guard lk(mu_);
  return inOrderLocked();
}

// Reads the stored fields under mu_ at the time of the call, so when two setters race, the last
// wiring still carries the newest values. Comparing pointers also skips a client replaced under
// the same URL.
void Fleet::wire(const std::shared_ptr<Client>& c) {
  std::lock_guard lk(mu_);
  // A client removed since the snapshot stays as it was.
  auto it = clients_.find(c->URL);
  if (it != clients_.end() && it->second == c) wireLocked(c);
}

void Fleet::wireLocked(const std::shared_ptr<Client>& c) {
  c->SetSelfDID(selfDID_);
  c->SetHooks(onEnvelope_, onState_, onAuthorized_);
  c->SetForegroundChats(foreground_);
  c->SetCallLive(callLive_);
  c->SetAckHook(onAck_);
  c->SetEvictedHook(onEvicted_);
  // Passing the provider again makes the next ping carry the whole list.
  if (presenceProvider_) c->SetPresenceWatch(presenceProvider_);
  c->OnPresenceSeen(onPresenceSeen_);
  // Each client reports to the fleet, which decides whether the whole backlog is empty.
  c->SetBacklogClearHook([this] { backlogCleared(); });
}

void Fleet::rewireAll() {
  for (const auto& c : inOrder()) wire(c);
}

std::vector<PoolCreds> Fleet::KnownPools() {
  std::vector<PoolCreds> out;
  for (const auto& c : inOrder()) {
    auto pools = c->KnownPools();
    out.insert(out.end(), pools.begin(), pools.end());
  }
  return out;
}

std::optional<int64_t> Fleet::OffsetFor(int64_t ts) {
  // The first client with an answer wins, in relay order; offsets are not combined.
  for (const auto& c : inOrder()) {
    if (auto off = c->OffsetFor(ts)) return off;
  }
  return std::nullopt;
}

Error Fleet::Send(const std::string& frame) {
  std::string chat;
  auto v = json::ParseWire(frame);
  if (v.ok() && v->IsObject()) {
    json::RecordReader r(*v);
    r.String("c", &chat);
    // A frame that does not parse, is not an object or fails in the reader ends up with no chat
    // and is refused. Otherwise the original text is sent on unchanged.
    if (!r.error().ok()) chat.clear();
  }
  if (chat.empty()) return Error::New("transport: кадр без чата — отправлять его некуда");
  auto c = clientFor(chat);
  if (!c) return noRelay(chat);
  return c->Send(frame);
}

void Fleet::SetHooks(engine::EnvelopeHook onEnvelope, std::function<void()> onStateChange,
                     std::function<void()> onAuthorised) {
  {
    std::lock_guard lk(mu_);
    onEnvelope_ = std::move(onEnvelope);
    onState_ = std::move(onStateChange);
    onAuthorized_ = std::move(onAuthorised);
  }
  rewireAll();
}

void Fleet::SetSelfDID(const std::string& did) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lk(mu_);
    selfDID_ = did;
    clients = inOrderLocked();
  }
  // Only this setting is pushed. A full rewiring would also pass the presence provider again and
  // make the next ping carry the whole list.
  for (const auto& c : clients) c->SetSelfDID(did);
}

std::vector<engine::Status> Fleet::Statuses() {
  std::lock_guard lk(mu_);
  std::vector<engine::Status> out;
  for (const auto& c : inOrderLocked()) out.push_back(c->Status());
  return out;
}

Error Fleet::Subscribe(const std::string& chat) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(mu_);
    auto it = clients_.find(urlForLocked(chat));
    if (it == clients_.end()) return noRelay(chat);
    c = it->second;
    // Remembered before the client is asked and kept even if it returns an error, so a client made
    // by a later Apply can subscribe to it.
    subs_.insert(chat);
  }
  return c->Subscribe(chat);
}

Error Fleet::Unsubscribe(const std::string& chat) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(mu_);
    // Forgotten even when no client serves the chat; that case counts as success.
    subs_.erase(chat);
    auto it = clients_.find(urlForLocked(chat));
    if (it != clients_.end()) c = it->second;
  }
  return c ? c->Unsubscribe(chat) : Error();
}

void Fleet::SetAckHook(
    std::function<void(const std::string&, const std::string&, int64_t)> hook) {
  {
    std::lock_guard lk(mu_);
    onAck_ = std::move(hook);
  }
  rewireAll();
}

void Fleet::SetEvictedHook(std::function<void(const engine::Evicted&)> hook) {
  {
    std::lock_guard lk(mu_);
    onEvicted_ = std::move(hook);
  }
  rewireAll();
}

int64_t Fleet::Backlog() {
  int64_t sum = 0;
  for (const auto& c : inOrder()) sum += c->Backlog();
  return sum;
}

void Fleet::SetBacklogClearHook(std::function<void()> hook) {
  // No rewiring is needed, since backlogCleared reads this field each time it is called.
  std::lock_guard lk(mu_);
  onBacklogClear_ = std::move(hook);
}

void Fleet::backlogCleared() {
  // One client running empty is not enough: with backlogs 0 and 4 nothing happens until the second
  // also reaches 0. The hook is then copied and called without the lock, so it may call the fleet.
  if (Backlog() > 0) return;
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    hook = onBacklogClear_;
  }
  if (hook) hook();
}

std::chrono::system_clock::time_point Fleet::LastReceiveAt() {
  // Starts at the clock's epoch, which is also the answer when there are no clients.
  std::chrono::system_clock::time_point latest{};
  for (const auto& c : inOrder()) latest = std::max(latest, c->LastReceiveAt());
  return latest;
}

void Fleet::OnPresenceSeen(std::function<void(const engine::PresenceSeen&)> hook) {
  {
    std::lock_guard lk(mu_);
    onPresenceSeen_ = std::move(hook);
  }
  rewireAll();
}

void Fleet::SetPresenceWatch(std::function<std::vector<std::string>()> provider) {
  {
    std::lock_guard lk(mu_);
    presenceProvider_ = std::move(provider);
  }
  rewireAll();
}

void Fleet::SetCallLive(bool live) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lk(mu_);
    callLive_ = live;
    clients = inOrderLocked();
  }
  for (const auto& c : clients) c->SetCallLive(live);
}

void Fleet::SetForegroundChats(const std::vector<std::string>& chats) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lk(mu_);
    foreground_ = chats;
    clients = inOrderLocked();
  }
  for (const auto& c : clients) c->SetForegroundChats(chats);
}

std::pair<int64_t, int64_t> Fleet::BlobStats() {
  std::lock_guard lk(mu_);
  std::pair<int64_t, int64_t> out{0, 0};
  for (const auto& [url, c] : clients_) {
    auto [depth, peak] = c->BlobStats();
    out.first += depth;
    // Depths add up but peaks do not, as they may fall at different times: (3, 10) and (2, 7) give
    // (5, 10).
    out.second = std::max(out.second, peak);
  }
  return out;
}

std::map<std::string, int64_t> Fleet::LaneDepths() {
  std::lock_guard lk(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [url, c] : clients_) {
    // A chat queued on two relays gets one entry with the sum, so 2 and 3 give 5.
    for (const auto& [chat, n] : c->LaneDepths()) out[chat] += n;
  }
  return out;
}

int64_t Fleet::MiscDepth() {
  std::lock_guard lk(mu_);
  int64_t sum = 0;
  for (const auto& [url, c] : clients_) sum += c->MiscDepth();
  return sum;
}

int64_t Fleet::QueueDepth() {
  std::lock_guard lk(mu_);
  int64_t sum = 0;
  for (const auto& [url, c] : clients_) sum += c->QueueDepth();
  return sum;
}

Result<engine::KnockTerms> Fleet::AskKnockPrice(const Context& ctx, const std::string& mailbox) {
  // A mailbox is routed like a chat id, by the text before its first colon. The returned reference
  // keeps the client alive during the call even if Apply drops it.
  auto c = clientFor(mailbox);
  if (!c) return noMailboxRelay(mailbox);
  return c->AskKnockPrice(ctx, mailbox);
}

Result<engine::KnockVerdict> Fleet::SendKnockAwaitingVerdict(const Context& ctx,
                                                             const std::string& frameID,
                                                             const std::string& mailbox,
                                                             const std::string& frame) {
  auto c = clientFor(mailbox);
  if (!c) return noMailboxRelay(mailbox);
  return c->SendKnockAwaitingVerdict(ctx, frameID, mailbox, frame);
}

}  // namespace vox::transport
