// The genesis ("G"), which fixes a chat's creator, class, name and features
// once for all members, and the join ("J"), by which a member takes or
// confirms its seat with its hot key.
#include <algorithm>
#include <limits>
#include <tuple>

#include "engine/chatkeys/keysource.h"
#include "engine/membership/membership.h"
#include "engine/pipeline/feature_gate.h"
#include "engine/pipeline/services.h"
#include "engine/readmodels/chat_names.h"
#include "invite/token.h"
#include "protocol/envelope.h"

namespace vox::engine {

namespace {

bool incompleteGenesis(const std::string& code) {
  return code == "ct_missing" || code == "em_missing" || code == "im_missing" ||
         code == "td_missing";
}

// A JSON value as %v prints it.
std::string valueText(const json::Value& v) {
  if (v.IsNull()) return "<nil>";
  if (v.IsString()) return v.str();
  if (v.IsNumber()) return v.NumberString();
  std::string out;
  json::Write(v, &out).Ignore();
  return out;
}

bool verified(const Event& ev) {
  const json::Value* v = ev.Meta.Find("verified");
  return v != nullptr && v->AsBool() == true;
}

}  // namespace

// ---- G

Error Membership::applyGenesis(const Event& ev) {
  const std::string& chat = ev.ChatID;
  const std::string sig(ev.Meta.GetString("sig"));
  if (sig.empty()) return PermanentReject("membership: genesis without signature in %s", chat);
  if (!genesisBoundToChat(chat, sig)) {
    return PermanentReject("membership: genesis signature not bound to %s", chat);
  }
  // A new chat in the person's name from a key the person gave up.
  if (auto at = hotPubGivenUpAt(*cfg_, ev.Sender, std::string(ev.Meta.GetString("pk")));
      at && ev.TS > *at) {
    return PermanentReject("membership: genesis чата %s подписан ключом, от которого %s отказался",
                           chat, ev.Sender);
  }
  const std::string digest = signableDigest(ev.Signable);
  VOX_ASSIGN_OR_RETURN(std::string applied, readConfig(genesisAppliedKey(chat), "applied genesis"));
  if (!applied.empty()) {
    if (applied == digest) return recordEvent(ev, ev.Sender, "");
    return PermanentReject("membership: второй genesis чата %s с той же подписью и другими полями",
                           chat);
  }
  VOX_RETURN_IF_ERROR(confirmGenesis(ev, sig));

  const json::Value* bv = ev.Meta.Find("bv");
  if (bv != nullptr && !(bv->IsNumber() && bv->AsDouble() == 1.0)) {
    return PermanentReject("membership: genesis чата %s с недопустимым bv %v", chat, valueText(*bv));
  }
  const ClassFields raw = ClassFieldsFrom(ev.Meta);
  const ChatClass cls = ParseGenesisClass(raw);
  const bool incomplete = incompleteGenesis(cls.Code);
  if (!cls.Code.empty() && !incomplete) {
    return PermanentReject("membership: genesis чата %s не объявляет допустимый чат (%s)", chat,
                           cls.Code);
  }
  // Checked before anything is written, so that a refused genesis leaves
  // no trace.
  const FeatureFieldsOutcome ft = FeatureFieldsFrom(ev.Meta);
  if (ft.Outcome == kFeaturesMalformed) {
    return PermanentReject("membership: genesis чата %s объявляет ft не по правилам", chat);
  }

  if (bv != nullptr) {
    if (Error err = cfg_->SetConfig(strictBindingKey(chat), "1")) {
      return Errorf("membership: save strict binding: %w", err);
    }
  }
  const std::string name(ev.Meta.GetString("cn"));
  const std::optional<int64_t> cat = metaInt(ev.Meta.Find("cat"));
  if (!name.empty() && cat && *cat > 0) {
    VOX_RETURN_IF_ERROR(applyNewer(chatNameAtKey(chat), chatTitleKey(chat), name, *cat, ev));
    VOX_RETURN_IF_ERROR(recordChatNames(cfg_, chat, {chatName{name, *cat}}));
  }
  if (ft.Outcome == kFeaturesParsed) {
    if (Error err = saveFeatures(cfg_, chat, ft.Fields.ReadReceipts, ft.Fields.Reactions)) {
      return Errorf("membership: %w", err);
    }
  }
  if (Error err = cfg_->SetConfig(creatorKey(chat), ev.Sender)) {
    return Errorf("membership: save creator: %w", err);
  }
  VOX_RETURN_IF_ERROR(saveJSON(genesisFieldsKey(chat), ClassFieldsJSON(raw)));
  if (!raw.TD.empty()) {
    if (Error err = cfg_->SetConfig(genesisTargetKey(chat), raw.TD)) {
      return Errorf("membership: save genesis target: %w", err);
    }
  }
  if (incomplete) {
    VOX_ASSIGN_OR_RETURN(auto stored, loadJSON(declarationsKey(chat)));
    std::vector<ClassFields> decls;
    if (stored && stored->IsArray()) {
      for (const auto& d : stored->array()) decls.push_back(ClassFieldsFrom(d));
    }
    if (!decls.empty()) VOX_RETURN_IF_ERROR(resolveAndPin(chat, decls, raw));
  } else {
    VOX_RETURN_IF_ERROR(pinClass(chat, cls.Form, cls.Encryption, cls.Invite));
  }
  if (Error err = cfg_->SetConfig(genesisAppliedKey(chat), digest)) {
    return Errorf("membership: save applied genesis: %w", err);
  }
  markCascade(chat);
  return recordEvent(ev, ev.Sender, "");
}

Error Membership::repinGenesisClass(const std::string& chat) {
  if (Error err = cfg_->SetConfig(inviteChangedKey(chat), "")) {
    return Errorf("membership: forget invite change: %w", err);
  }
  VOX_ASSIGN_OR_RETURN(auto fields, loadJSON(genesisFieldsKey(chat)));
  if (!fields) return {};
  const ClassFields raw = ClassFieldsFrom(*fields);
  const ChatClass cls = ParseGenesisClass(raw);
  if (!incompleteGenesis(cls.Code)) return pinClass(chat, cls.Form, cls.Encryption, cls.Invite);
  VOX_ASSIGN_OR_RETURN(auto stored, loadJSON(declarationsKey(chat)));
  std::vector<ClassFields> decls;
  if (stored && stored->IsArray()) {
    for (const auto& d : stored->array()) decls.push_back(ClassFieldsFrom(d));
  }
  if (decls.empty()) return {};
  return resolveAndPin(chat, decls, raw);
}

// ---- J

Error Membership::applyJoin(const Event& ev) {
  const std::string pk(ev.Meta.GetString("pk"));
  if (pk.empty()) return PermanentReject("membership: J without pk from %s", ev.Sender);
  if (!verified(ev)) return PermanentReject("membership: J от %s не подписан своим ключом", ev.Sender);
  VOX_RETURN_IF_ERROR(refuseGivenUpKey(ev, ev.Sender, pk, "ключ pk"));
  VOX_RETURN_IF_ERROR(refuseRekeyingJoin(ev, pk));
  const std::string cpk(ev.Meta.GetString("cpk"));
  const std::string cps(ev.Meta.GetString("cps"));
  if (!cpk.empty() && !cps.empty()) {
    VOX_RETURN_IF_ERROR(verifyOwnership(ev.Sender, pk, cpk, cps, ev.Meta.Find("kp")));
    auto h = HarvestProofs(ev);
    if (!h.ok()) return h.error();
  } else {
    VOX_ASSIGN_OR_RETURN(bool proven, isProven(ev.ChatID, ev.Sender, pk));
    if (!proven) return awaitProofOrReject(ev);
  }
  VOX_ASSIGN_OR_RETURN(joinVerdict v, joinSeat(ev, pk));

  std::optional<int64_t> muted =
      metaInt(ev.Meta.Find("mu") != nullptr ? ev.Meta.Find("mu") : ev.Meta.Find("mutedUntil"));
  std::optional<seatImage> image;
  if (ev.Content) {
    if (const json::Value* f = ev.Content->Find("imf"); f != nullptr && f->IsString()) {
      image = seatImage{f->str(), true};
    } else if (const json::Value* i = ev.Content->Find("img"); i != nullptr && i->IsString()) {
      image = seatImage{i->str(), false};
    }
  }
  VOX_RETURN_IF_ERROR(upsertSeat(seatFromJoin(ev, pk, v.Roles, v.Inviter), false, isBound(ev), muted,
                                 image));
  return recordEvent(ev, ev.Sender, v.Inviter);
}

// A seat's key moves only by a "K" chaining from the key it holds. A "J"
// naming another key for an active seat changes nothing of it: a node that
// never saw the rotation giving that key up cannot tell a thief's "J" (the
// cold proof of an old key is public) from an honest one. The honest one,
// arrived before the "K" that brings the seat to its key, waits for it; one
// naming a key this seat already gave up has nothing left to wait for.
//
// Waits are retried at every sweep of the chat, and a holder of an old key
// can send as many "J" naming it as it likes: per seat, only the newest "J"
// naming each key the person's cold key vouches for waits, for at most
// kMaxKeysPerDID keys. An older one is refused at its next retry, a
// newcomer beyond the bound or without the proof at once.
Error Membership::refuseRekeyingJoin(const Event& ev, const std::string& pk) {
  VOX_ASSIGN_OR_RETURN(auto s, seat(ev.ChatID, ev.Sender));
  const bool other = s && s->IsActive && !s->HotPub.empty() && s->HotPub != pk;
  VOX_ASSIGN_OR_RETURN(std::string text,
                       readConfig(rekeyWaitKey(ev.ChatID, ev.Sender), "waiting joins"));
  std::vector<rekeyWait> waits = parseRekeyWaits(text);
  auto it = std::find_if(waits.begin(), waits.end(),
                         [&](const rekeyWait& w) { return w.Pub == pk; });
  auto save = [&]() -> Error {
    if (Error err = cfg_->SetConfig(rekeyWaitKey(ev.ChatID, ev.Sender), formatRekeyWaits(waits))) {
      return Errorf("membership: save waiting joins: %w", err);
    }
    return {};
  };
  if (!other || gaveUp(ev.ChatID, ev.Sender, pk)) {
    // Nothing of this key waits any more.
    if (it != waits.end()) {
      waits.erase(it);
      VOX_RETURN_IF_ERROR(save());
    }
    if (!other) return {};
    return PermanentReject("membership: J от %s называет ключ, от которого место отказалось",
                           ev.Sender);
  }
  // Anyone can sign a "J" naming someone else's DID with a key of its own:
  // only a key the person's cold key vouches for may wait.
  VOX_RETURN_IF_ERROR(verifyOwnership(ev.Sender, pk, std::string(ev.Meta.GetString("cpk")),
                                      std::string(ev.Meta.GetString("cps")), ev.Meta.Find("kp")));
  if (it != waits.end() && it->ID != ev.ID) {
    if (std::tie(it->TS, it->ID) > std::tie(ev.TS, ev.ID)) {
      return PermanentReject("membership: J от %s с ключом не своего места: ждёт более новый J с тем же ключом",
                             ev.Sender);
    }
    it->TS = ev.TS;
    it->ID = ev.ID;
    VOX_RETURN_IF_ERROR(save());
  } else if (it == waits.end()) {
    if (waits.size() >= kMaxKeysPerDID) {
      return PermanentReject("membership: J от %s с ключом не своего места: ждущих ключей места уже %d",
                             ev.Sender, static_cast<int64_t>(waits.size()));
    }
    waits.push_back({pk, ev.TS, ev.ID});
    VOX_RETURN_IF_ERROR(save());
  }
  return Errorf("membership: J от %s с ключом не своего места ждёт K к этому ключу (retry)",
                ev.Sender);
}

std::string rekeyWaitKey(const std::string& chat, const std::string& did) {
  return "membership:rekey-wait:" + chat + ":" + did;
}

std::vector<rekeyWait> parseRekeyWaits(std::string_view text) {
  std::vector<rekeyWait> out;
  for (const threeFields& f : threeFieldLines(text)) {
    auto ts = parseMicros(f.Second);
    if (!ts || f.First.empty()) continue;
    out.push_back({std::string(f.First), *ts, std::string(f.Rest)});
  }
  return out;
}

std::string formatRekeyWaits(const std::vector<rekeyWait>& waits) {
  std::string out;
  for (const auto& w : waits) {
    if (!out.empty()) out += '\n';
    out += w.Pub + " " + std::to_string(w.TS) + " " + w.ID;
  }
  return out;
}

Error Membership::awaitProofOrReject(const Event& ev) {
  const std::string& chat = ev.ChatID;
  auto wait = [&] {
    return Errorf("membership: J от %s ждёт доказательства владения ключом (retry)", ev.Sender);
  };
  if (!ev.Meta.GetString("it").empty()) return wait();
  VOX_ASSIGN_OR_RETURN(std::string creator, readConfig(creatorKey(chat), "creator"));
  if (creator.empty() || ev.Sender == creator) return wait();
  VOX_ASSIGN_OR_RETURN(std::string target, readConfig(genesisTargetKey(chat), "genesis target"));
  if (ev.Sender == target) return wait();
  VOX_ASSIGN_OR_RETURN(auto s, seat(chat, ev.Sender));
  if (s && s->IsActive) return wait();
  // Refused for want of a seat, which a join arriving later may grant: by
  // right, so that it is replayed then and every arrival order ends alike.
  return PermanentRejectByRight("membership: J от %s без доказательства и без пути к месту",
                                ev.Sender);
}

Result<joinVerdict> JoinSeatOf(storage::IntroductionStore& intros, storage::ConfigStore& cfg,
                               const Event& ev, const std::string& hotKey,
                               std::optional<int32_t> zoneOffset) {
  const std::string& chat = ev.ChatID;
  const std::string& sender = ev.Sender;
  VOX_ASSIGN_OR_RETURN(std::string creator, readMembershipConfig(cfg, creatorKey(chat), "creator"));
  VOX_RETURN_IF_ERROR(RequireChatClass(cfg, ev));
  auto current = intros.GetIntroduction(chat, sender);
  if (!current.ok()) return Errorf("membership: read seat: %w", current.error());
  const bool active = *current && (*current)->IsActive;
  const std::string token(ev.Meta.GetString("it"));

  if (token.empty()) {
    if (creator.empty()) return Errorf("membership: genesis not seen yet for %s (retry)", chat);
    if (sender == creator) return joinVerdict{{"creator"}, ""};
    if (active) return joinVerdict{(*current)->Roles, (*current)->InviterDID};
    VOX_ASSIGN_OR_RETURN(std::string target, readMembershipConfig(cfg, genesisTargetKey(chat), "genesis target"));
    if (!target.empty() && sender == target) return joinVerdict{{"member"}, ""};
    // Refused for want of a seat: a join by token or an I arriving later
    // may grant it, and then this join is replayed.
    return PermanentRejectByRight("membership: J without invite token from %s", sender);
  }

  // A member already seated re-announces itself (name, mute, language,
  // avatar, a reissued proof): its seat is the pass. The token it still
  // carries may have expired or been signed with a key its inviter gave up.
  if (active) {
    if (sender == creator) return joinVerdict{{"creator"}, ""};
    return joinVerdict{(*current)->Roles, (*current)->InviterDID};
  }

  VOX_ASSIGN_OR_RETURN(std::string rawForm, readMembershipConfig(cfg, genesisFormKey(chat), "chat form"));
  if (rawForm == "channel" && sender != creator && !active) {
    // By right, as above: the author's I that seats the sender replays it.
    return PermanentRejectByRight(
        "membership: J по ссылке в канал от %s: место в канале выдаёт автор (стр. 02)", sender);
  }
  auto tok = invite::ParseTokenUnverified(token);
  if (!tok.ok()) {
    return PermanentReject("membership: malformed invite token from %s: %v", sender,
                           tok.error().text());
  }
  if (tok->ChatID != chat) {
    return PermanentReject("membership: invite token bound to %s, not %s", tok->ChatID, chat);
  }
  const int64_t nowMS = ev.TS / 1000;
  if (tok->Exp != 0 && tok->Exp < nowMS) {
    return PermanentReject("membership: invite token from %s expired at %s", sender,
                           membershipLocalTime(tok->Exp, zoneOffset));
  }
  // A member back from its own leave makes no new seat: its token is judged
  // as when it first sat down by it, so its inviter's rotation since does
  // not shut it out. Not so for a "J" under a key its sender gave up by
  // the join's time: that is a holder of the stolen key, not the member.
  auto judgedAt = [&](const std::string& seatedBy) -> Result<int64_t> {
    if (auto gone = hotPubGivenUpAt(cfg, sender, hotKey); gone && ev.TS >= *gone) return ev.TS;
    VOX_ASSIGN_OR_RETURN(auto first, ReturningSeatFirstJoined(intros, chat, sender, seatedBy));
    return first ? std::min(*first, ev.TS) : ev.TS;
  };
  std::string inviter;
  if (tok->InviterDID == sender) {
    if (creator.empty()) return Errorf("membership: genesis not seen yet for %s (retry)", chat);
    if (sender != creator) return PermanentReject("membership: non-creator self-invite from %s", sender);
    VOX_ASSIGN_OR_RETURN(int64_t at, judgedAt(""));
    VOX_ASSIGN_OR_RETURN(auto bad, TokenRefusal(cfg, token, chat, sender, hotKey, nowMS, at));
    if (bad) {
      // By right: a later proof of the key that signed it replays it.
      return PermanentRejectByRight("membership: creator self-invite token invalid: %v", *bad);
    }
  } else {
    auto pub = intros.GetHotPub(chat, tok->InviterDID);
    if (!pub.ok()) return Errorf("membership: inviter lookup: %w", pub.error());
    if (!pub->has_value() || (*pub)->empty()) {
      return Errorf("membership: inviter %s not known yet (retry after their J)", tok->InviterDID);
    }
    VOX_ASSIGN_OR_RETURN(int64_t at, judgedAt(tok->InviterDID));
    VOX_ASSIGN_OR_RETURN(auto bad, TokenRefusal(cfg, token, chat, tok->InviterDID, **pub, nowMS, at));
    if (bad) {
      return PermanentRejectByRight("membership: invite token signature invalid: %v", *bad);
    }
    inviter = tok->InviterDID;
  }
  VOX_ASSIGN_OR_RETURN(std::string target, readMembershipConfig(cfg, genesisTargetKey(chat), "genesis target"));
  if (sender != creator && sender != target) {
    VOX_ASSIGN_OR_RETURN(bool closed, InviteClosedAt(cfg, chat, ev.TS));
    if (closed && !active) {
      return Errorf("membership: J по ссылке в закрытый чат от %s: место выдаёт I (retry)", sender);
    }
  }
  joinVerdict v{{sender == creator ? "creator" : "member"}, inviter};
  if (active && RoleLevel(rolesOrDefault((*current)->Roles)) > RoleLevel(v.Roles)) {
    v.Roles = (*current)->Roles;
    if (v.Inviter.empty()) v.Inviter = (*current)->InviterDID;
  }
  return v;
}

Result<std::optional<int64_t>> FirstJoinedBy(storage::IntroductionStore& intros,
                                             const std::string& chat, const std::string& did,
                                             const std::string& inviter) {
  auto rows = intros.MembershipEventsOf(chat, did);
  if (!rows.ok()) return Errorf("membership: read membership events: %w", rows.error());
  // By time stamp: the first match is the earliest.
  for (const auto& r : *rows) {
    if (r.Type == "J" && r.Sender == did && r.InviterDID == inviter) return std::optional(r.TS);
  }
  return std::optional<int64_t>();
}

Result<std::optional<int64_t>> ReturningSeatFirstJoined(storage::IntroductionStore& intros,
                                                        const std::string& chat,
                                                        const std::string& did,
                                                        const std::string& inviter) {
  auto seat = intros.GetIntroduction(chat, did);
  if (!seat.ok()) return Errorf("membership: read seat: %w", seat.error());
  if (!seat->has_value() || (*seat)->IsActive || (*seat)->LeftReason != "left" ||
      storage::IsZero((*seat)->LeftAt)) {
    return std::optional<int64_t>();
  }
  return FirstJoinedBy(intros, chat, did, inviter);
}

Result<Membership::joinVerdict> Membership::joinSeat(const Event& ev, const std::string& hotKey) {
  return JoinSeatOf(*intros_, *cfg_, ev, hotKey, zoneOffset_);
}

Result<std::optional<std::string>> TokenRefusal(storage::ConfigStore& cfg,
                                                const std::string& token,
                                                const std::string& chat,
                                                const std::string& signer,
                                                const std::string& key, int64_t nowMS,
                                                int64_t joinedAt) {
  // A token signed with a key its signer gave up, in this chat or any
  // other, seats nobody from the rotation on: a holder of the stolen key
  // could mint them at will, and a rotation exists to take exactly that
  // power away (the person makes new links). The joins made with it before
  // the rotation keep their seats, the creator's own first "J" among them:
  // else every node learning of the rotation first would seat nobody of a
  // chat made with the old key. The join's time is its sender's claim.
  auto givenUpAt = [&](const std::string& k) -> std::optional<int64_t> {
    if (auto at = hotPubGivenUpAt(cfg, signer, k)) return at;
    for (const auto& p : previousHotPubs(cfg, chat, signer)) {
      // Given up in this chat at a time no longer kept: from the start.
      if (p == k) return std::numeric_limits<int64_t>::min();
    }
    return std::nullopt;
  };
  VOX_ASSIGN_OR_RETURN(pairRegistry reg, LoadPairRegistry(cfg, chat));
  std::vector<std::string> keys{key};
  if (auto it = reg.Proven.find(signer); it != reg.Proven.end()) {
    keys.insert(keys.end(), it->second.begin(), it->second.end());
  }
  for (const auto& k : previousHotPubs(cfg, chat, signer)) keys.push_back(k);
  for (const auto& k : givenUpHotPubs(cfg, signer)) keys.push_back(k.Pub);
  std::optional<std::string> refusal;
  std::optional<std::string> givenUp;
  for (const auto& k : keys) {
    if (k.empty()) continue;
    auto ok = invite::VerifyToken(token, chat, k, nowMS);
    if (!ok.ok()) {
      if (!refusal) refusal = ok.error().text();
      continue;
    }
    const std::optional<int64_t> at = givenUpAt(k);
    if (!at || joinedAt < *at) return std::optional<std::string>();
    givenUp = "токен подписан ключом, от которого пригласивший отказался";
  }
  if (givenUp) return givenUp;
  if (!refusal) refusal = "токен не проверен: ключ пригласившего неизвестен";
  return refusal;
}

Result<std::optional<std::string>> Membership::tokenRefusal(const std::string& token,
                                                            const std::string& chat,
                                                            const std::string& signer,
                                                            const std::string& key, int64_t nowMS) {
  return TokenRefusal(*cfg_, token, chat, signer, key, nowMS, nowMS * 1000);
}

storage::Introduction Membership::seatFromJoin(const Event& ev, const std::string& hotKey,
                                               std::vector<std::string> roles,
                                               const std::string& inviter) {
  storage::Introduction s;
  s.ChatID = ev.ChatID;
  s.DID = ev.Sender;
  s.HotPub = hotKey;
  s.Name = ev.Name;
  s.IntroducedAt = seatTime(ev.TS);
  s.IsActive = true;
  s.InviterDID = inviter;
  s.Roles = std::move(roles);
  if (ev.Content) {
    const std::string lg(ev.Content->GetString("lg"));
    if (protocol::IsLanguageTag(lg)) s.Lang = lg;
  }
  s.Mailbox = std::string(ev.Meta.GetString("mb"));
  return s;
}

}  // namespace vox::engine
