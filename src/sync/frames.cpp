/*
 * Converts chunk sync frames between their C++ structs and JSON values, in both directions.
 * Writing builds nested objects from the toJSON helpers, and the toMap functions put the
 * frame-level keys around them. Reading goes through a chaining reader: a decode function binds
 * JSON keys to struct fields, hands nested items to the read functions, and asks for the error
 * once at the end. The two halves share nothing but the key strings, so a key changed on one side
 * must be changed on the other.
 */
#include "sync/frames.h"

#include <utility>

namespace vox::sync {

namespace {

// ---- writing ----

json::Value strings(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Leaves the key out when the value is empty. The reader leaves a field alone when its key is
// absent, so a freshly built struct ends up with the same empty value after a round trip.
void setIf(json::Object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.emplace_back(std::string(key), v);
}

void setIf(json::Object& o, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) o.emplace_back(std::string(key), strings(v));
}

json::Value toJSON(const ChunkStateEntry& e) { return json::Object{{"h", e.H}, {"n", e.N}}; }

// Two levels of nesting: stream, then chunk key, then the entry. One stream with one chunk gives
// {"stream": {"chunk": {"h": ..., "n": ...}}}. A stream without chunks is still written, as an
// empty object.
json::Value toJSON(const ChatChunkState& cs) {
  json::Object streams;
  for (const auto& [stream, chunks] : cs) {
    json::Object entries;
    for (const auto& [k, e] : chunks) entries.emplace_back(k, toJSON(e));
    streams.emplace_back(stream, std::move(entries));
  }
  return streams;
}

// The optional parts sit inside "data", which is written even when all of them are empty, as {}.
// readDrillDown looks for them at that same inner level.
json::Value toJSON(const ChunkDrillDown& dd) {
  json::Object data;
  setIf(data, "ids", dd.Data.IDs);
  if (!dd.Data.Hrs.empty()) {
    json::Object hrs;
    for (const auto& [h, s] : dd.Data.Hrs) hrs.emplace_back(h, json::Object{{"n", s.N}, {"h", s.H}});
    data.emplace_back("hrs", std::move(hrs));
  }
  setIf(data, "tail", dd.Data.Tail);
  return json::Object{{"st", dd.St}, {"d", dd.D},   {"m", dd.M},
                      {"n", dd.N},   {"t", dd.T},   {"data", std::move(data)}};
}

json::Value toJSON(const ChunkDrillDownRequest& r) {
  json::Object o{{"st", r.St}, {"d", r.D}};
  setIf(o, "ids", r.IDs);
  setIf(o, "hrs", r.Hrs);
  // Zero doubles as "not set": it is omitted here, and the decoder leaves After untouched when the
  // key is absent.
  if (r.After != 0) o.emplace_back("after", r.After);
  setIf(o, "want", r.Want);
  return o;
}

// The toJSON overload is chosen by element type when the template is instantiated. Overloads in
// the unnamed namespace must be declared above this point, because argument-dependent lookup does
// not reach into an unnamed namespace.
template <class T>
json::Value listOf(const std::vector<T>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& it : items) a.push_back(toJSON(it));
  return a;
}

// ---- reading ----

// Reads typed members the way records are read: absent and null leave the
// target, a wrong type records the first error.
class reader {
 public:
  explicit reader(const json::Value& v) : r_(v) {}

  reader& str(std::string_view name, std::string* out) {
    r_.String(name, out);
    return *this;
  }
  reader& i64(std::string_view name, int64_t* out) {
    r_.Int64(name, out);
    return *this;
  }
  reader& i32(std::string_view name, int* out) {
    // Seeded with the current value so that an absent or null key writes the same number back. The
    // read goes through 64 bits so the range can be checked before narrowing: 2147483648 is
    // reported as an overflow and *out keeps its old value.
    int64_t n = *out;
    r_.Int64(name, &n);
    if (n < INT32_MIN || n > INT32_MAX) {
      fail(Errorf("json: number %d overflows field %q of type int", n, name));
    } else {
      *out = static_cast<int>(n);
    }
    return *this;
  }
  reader& boolean(std::string_view name, bool* out) {
    r_.Bool(name, out);
    return *this;
  }
  template <class T, class F>
  reader& list(std::string_view name, std::vector<T>* out, F readItem) {
    const json::Value* f = r_.Field(name);
    if (f == nullptr || f->IsNull()) return *this;
    if (!f->IsArray()) return mismatch(name, "array");
    // Items collect in a local vector and replace *out only once all have been read, so a bad item
    // leaves the target as it was. A present but empty array does replace it, with an empty list.
    std::vector<T> items;
    items.reserve(f->size());
    for (const auto& v : f->array()) {
      T item{};
      if (Error e = readItem(v, &item)) return fail(std::move(e));
      items.push_back(std::move(item));
    }
    *out = std::move(items);
    return *this;
  }
  reader& strs(std::string_view name, std::vector<std::string>* out) {
    return list(name, out, readString);
  }
  template <class T, class F>
  reader& object(std::string_view name, std::map<std::string, T>* out, F readItem) {
    const json::Value* f = r_.Field(name);
    if (f == nullptr || f->IsNull()) return *this;
    if (Error e = readMap(*f, out, readItem)) return fail(std::move(e));
    return *this;
  }
  // Keeps the items as JSON values without looking inside them, so any item type is accepted, null
  // included.
  reader& raw(std::string_view name, std::vector<json::Value>* out) {
    return list(name, out, [](const json::Value& v, json::Value* o) {
      *o = v;
      return Error{};
    });
  }

  // Failures are held in two places: err_ for the checks made in this class, and r_ for the scalar
  // reads it delegates. Both must be consulted, and err_ is looked at first.
  Error error() const { return err_ ? err_ : r_.error(); }

  static Error readString(const json::Value& v, std::string* out) {
    // A null item is not an error and leaves the string as it was. In a list the item starts out
    // empty, so ["a", null] reads as "a" and "".
    if (v.IsNull()) return {};
    if (!v.IsString()) return Errorf("json: cannot unmarshal a non-string into a string list");
    *out = v.str();
    return {};
  }

  // Static so that it can also read a map that is an item of another map, where there is no field
  // name. Null leaves *out alone, and *out is replaced only after every entry has been read.
  template <class T, class F>
  static Error readMap(const json::Value& v, std::map<std::string, T>* out, F readItem) {
    if (v.IsNull()) return {};
    if (!v.IsObject()) return Errorf("json: cannot unmarshal a non-object into a map");
    std::map<std::string, T> m;
    for (const auto& [k, item] : v.object()) {
      T t{};
      VOX_RETURN_IF_ERROR(readItem(item, &t));
      // Assignment rather than insertion, so if a key comes up twice the later entry wins.
      m[k] = std::move(t);
    }
    *out = std::move(m);
    return {};
  }

 private:
  reader& mismatch(std::string_view name, std::string_view want) {
    return fail(Errorf("json: cannot unmarshal into field %q of type %s", name, want));
  }
  // Keeps the first failure only. The chain carries on after it, so later fields may still be
  // filled in; callers must check error() before using the result.
  reader& fail(Error e) {
    if (!err_) err_ = std::move(e);
    return *this;
  }

  json::RecordReader r_;
  Error err_;
};

Error readEntry(const json::Value& v, ChunkStateEntry* out) {
  return reader(v).str("h", &out->H).i64("n", &out->N).error();
}

Error readStreamState(const json::Value& v, StreamState* out) {
  return reader::readMap(v, out, readEntry);
}

Error readHour(const json::Value& v, HourState* out) {
  return reader(v).i64("n", &out->N).str("h", &out->H).error();
}

// Reads in two passes because the lists live in the nested "data" object. Errors in the outer
// fields return before that object is looked at, and a missing or null "data" leaves the nested
// fields untouched.
Error readDrillDown(const json::Value& v, ChunkDrillDown* out) {
  reader r(v);
  r.str("st", &out->St).str("d", &out->D).str("m", &out->M).i64("n", &out->N).i64("t", &out->T);
  VOX_RETURN_IF_ERROR(r.error());
  const json::Value* data = v.IsObject() ? v.FindFold("data") : nullptr;
  if (data == nullptr || data->IsNull()) return {};
  return reader(*data)
      .strs("ids", &out->Data.IDs)
      .object("hrs", &out->Data.Hrs, readHour)
      .strs("tail", &out->Data.Tail)
      .error();
}

Error readDrillDownRequest(const json::Value& v, ChunkDrillDownRequest* out) {
  return reader(v)
      .str("st", &out->St)
      .str("d", &out->D)
      .strs("ids", &out->IDs)
      .strs("hrs", &out->Hrs)
      .i64("after", &out->After)
      .str("want", &out->Want)
      .error();
}

Error readRawEvent(const json::Value& v, SyncRawEvent* out) {
  return reader(v)
      .str("id", &out->ID)
      .i64("ts", &out->TS)
      .str("env", &out->Env)
      .str("st", &out->St)
      .str("et", &out->Et)
      .error();
}

Error readChunkData(const json::Value& v, ChunkData* out) {
  reader r(v);
  r.str("id", &out->ID)
      .str("streamType", &out->StreamType)
      .str("date", &out->Date)
      .i64("seq", &out->Seq)
      .list("events", &out->Events, readRawEvent)
      .str("merkleRoot", &out->MerkleRoot)
      .str("hash", &out->Hash);
  VOX_RETURN_IF_ERROR(r.error());
  // Read by hand because the field can be unset, which str() has no way to express. Absent and
  // null both leave it unset, while "" sets it to an empty string.
  const json::Value* prev = v.IsObject() ? v.FindFold("previousChunkHash") : nullptr;
  if (prev != nullptr && !prev->IsNull()) {
    if (!prev->IsString()) return Errorf("json: cannot unmarshal into field %q of type string",
                                         "previousChunkHash");
    out->PreviousChunkHash = prev->str();
  }
  return {};
}

Error readDrillDownResponse(const json::Value& v, ChunkDrillDownResponse* out) {
  return reader(v)
      .str("st", &out->St)
      .str("d", &out->D)
      .list("events", &out->Events, readRawEvent)
      .strs("ids", &out->IDs)
      .error();
}

// Reads the inner level of "spl": a map from bucket to a list of ids. A null list gives a bucket
// with no ids, whereas any other non-array is an error.
Error readPartitions(const json::Value& v, std::map<std::string, std::vector<std::string>>* out) {
  return reader::readMap(v, out, [](const json::Value& list, std::vector<std::string>* ids) {
    if (list.IsNull()) return Error{};
    if (!list.IsArray()) return Errorf("json: cannot unmarshal a non-array into a list");
    for (const auto& id : list.array()) {
      std::string s;
      VOX_RETURN_IF_ERROR(reader::readString(id, &s));
      ids->push_back(std::move(s));
    }
    return Error{};
  });
}

}  // namespace

json::Value toJSON(const SyncRawEvent& e) {
  return json::Object{{"id", e.ID}, {"ts", e.TS}, {"env", e.Env}, {"st", e.St}, {"et", e.Et}};
}

// An unset previous hash is written as an explicit null rather than left out, which readChunkData
// turns back into unset.
json::Value toJSON(const ChunkData& c) {
  return json::Object{
      {"id", c.ID},
      {"streamType", c.StreamType},
      {"date", c.Date},
      {"seq", c.Seq},
      {"events", listOf(c.Events)},
      {"merkleRoot", c.MerkleRoot},
      {"hash", c.Hash},
      {"previousChunkHash",
       c.PreviousChunkHash ? json::Value(*c.PreviousChunkHash) : json::Value(nullptr)},
  };
}

json::Value toJSON(const ChunkDrillDownResponse& a) {
  json::Object o{{"st", a.St}, {"d", a.D}, {"events", listOf(a.Events)}};
  setIf(o, "ids", a.IDs);
  return o;
}

// "cst", "lt" and "pv" are written whatever their value, so an empty state goes out as "cst": {}.
// The other keys after "T" and "S" appear only when they hold something.
json::Value toMap(const ChunkStateAnnounce& f) {
  json::Object o{{"T", f.T}, {"S", f.S}};
  setIf(o, "D", f.D);
  o.emplace_back("cst", toJSON(f.Cs));
  o.emplace_back("lt", f.Lt);
  o.emplace_back("pv", f.Pv);
  if (!f.Dd.empty()) o.emplace_back("dd", listOf(f.Dd));
  if (!f.Sst.empty()) {
    json::Object sst;
    for (const auto& [k, h] : f.Sst) sst.emplace_back(k, h);
    o.emplace_back("sst", std::move(sst));
  }
  return o;
}

json::Value toMap(const ChunkRequest& f) {
  json::Object o{{"T", f.T}, {"S", f.S}};
  setIf(o, "D", f.D);
  o.emplace_back("rid", f.Rid);
  // Written even when empty, as [], unlike the other lists in this frame.
  o.emplace_back("need", strings(f.Need));
  setIf(o, "conf", f.Conflicts);
  if (!f.Dd.empty()) o.emplace_back("dd", listOf(f.Dd));
  if (f.Since != 0) o.emplace_back("since", f.Since);
  setIf(o, "sneed", f.Sneed);
  setIf(o, "sids", f.Sids);
  setIf(o, "mt", f.Mt);
  return o;
}

json::Value toMap(const ChunkResponse& f) {
  json::Object o{{"T", f.T}, {"S", f.S}};
  setIf(o, "D", f.D);
  o.emplace_back("rid", f.Rid);
  o.emplace_back("chunks", listOf(f.Chunks));
  if (!f.Dd.empty()) o.emplace_back("dd", listOf(f.Dd));
  if (!f.Events.empty()) o.emplace_back("events", listOf(f.Events));
  // Only true is ever written; a missing key leaves the flag at its initial value when decoded.
  if (f.More) o.emplace_back("more", true);
  if (!f.Spl.empty()) {
    json::Object spl;
    // Mirrors readPartitions: {"key": {"bucket": ["id1", "id2"]}}.
    for (const auto& [key, parts] : f.Spl) {
      json::Object buckets;
      for (const auto& [n, ids] : parts) buckets.emplace_back(n, strings(ids));
      spl.emplace_back(key, std::move(buckets));
    }
    o.emplace_back("spl", std::move(spl));
  }
  if (!f.Srec.empty()) o.emplace_back("srec", json::Array(f.Srec.begin(), f.Srec.end()));
  setIf(o, "why", f.Why);
  if (f.WaitMs != 0) o.emplace_back("wait_ms", f.WaitMs);
  return o;
}

// "T" is copied but not compared with anything, so the caller must already know which frame it
// holds. On error the partly filled struct is dropped and only the error is returned. The other
// two decoders work the same way.
Result<ChunkStateAnnounce> decodeCSA(const json::Value& fields) {
  ChunkStateAnnounce f;
  reader r(fields);
  r.str("T", &f.T)
      .str("S", &f.S)
      .str("D", &f.D)
      .object("cst", &f.Cs, readStreamState)
      .i64("lt", &f.Lt)
      .i32("pv", &f.Pv)
      .list("dd", &f.Dd, readDrillDown)
      .object("sst", &f.Sst, reader::readString);
  if (Error e = r.error()) return e;
  return f;
}

Result<ChunkRequest> decodeCRQ(const json::Value& fields) {
  ChunkRequest f;
  reader r(fields);
  r.str("T", &f.T)
      .str("S", &f.S)
      .str("D", &f.D)
      .str("rid", &f.Rid)
      .strs("need", &f.Need)
      .strs("conf", &f.Conflicts)
      .list("dd", &f.Dd, readDrillDownRequest)
      .i64("since", &f.Since)
      .strs("sneed", &f.Sneed)
      .strs("sids", &f.Sids)
      .str("mt", &f.Mt);
  if (Error e = r.error()) return e;
  return f;
}

// Chunks, drill-down answers and loose events share readRawEvent for their events, so a change to
// the event format reaches all three. "srec" is passed on undecoded, leaving its checks to the
// consumer.
Result<ChunkResponse> decodeCRS(const json::Value& fields) {
  ChunkResponse f;
  reader r(fields);
  r.str("T", &f.T)
      .str("S", &f.S)
      .str("D", &f.D)
      .str("rid", &f.Rid)
      .list("chunks", &f.Chunks, readChunkData)
      .list("dd", &f.Dd, readDrillDownResponse)
      .list("events", &f.Events, readRawEvent)
      .boolean("more", &f.More)
      .object("spl", &f.Spl, readPartitions)
      .raw("srec", &f.Srec)
      .str("why", &f.Why)
      .i64("wait_ms", &f.WaitMs);
  if (Error e = r.error()) return e;
  return f;
}

}  // namespace vox::sync
