// The JSON form reader, for every message type the agent reads from outside:
// upload batches (POST "/api/upload", "/upload"), metric values and string
// metric values (buffer files, "/api/update"), and the lists of either that
// plug-ins print. The first byte picks the type, the rest is the JSON text.
//
// Beyond "no crash": whatever the reading left in the message (a value, or
// the members that fit before a type mismatch) is written, the text is read
// again without error into a message equal as the form counts it (a field at
// its zero value is an absent one: -0.0, which the runtime counts as set, is
// written as zero and so left out), and writing that gives the same text. A
// syntax error leaves the message (the list) empty.
//
// These types (and lists of them) are read without reflection; a dynamic
// message of the same type takes the general, reflective path. For either
// way of reading nulls, both give the same error text, the same mismatch
// (kind, place, field, element, directness) and the same message, to the
// byte; an upload batch made on an arena reads as one made on the heap, and
// a list on an arena read into again and again as a fresh one.
#include <google/protobuf/arena.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fuzz_check.h"
#include "message/tessal3/json.h"
#include "tessal3/tessal3.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
namespace form = message::tessal3;

bool SameInForm(const Message& a, const Message& b) {
  MessageDifferencer d;
  d.set_message_field_comparison(MessageDifferencer::EQUIVALENT);
  return d.Compare(a, b);
}

void SameMismatch(const form::JsonMismatch& a, const form::JsonMismatch& b) {
  fuzz::FuzzCheck(a.found == b.found && a.path == b.path && a.field == b.field &&
                      a.element == b.element && a.direct == b.direct,
                  "the two readers report another mismatch");
}

std::string Bytes(const Message& m) {
  std::string out;
  fuzz::FuzzCheck(m.SerializePartialToString(&out), "a decoded message cannot be encoded");
  return out;
}

google::protobuf::DynamicMessageFactory& Factory() {
  static auto& f = *new google::protobuf::DynamicMessageFactory;
  return f;
}

constexpr form::JsonNulls kNullModes[] = {form::JsonNulls::kMismatch,
                                          form::JsonNulls::kEmptyMessage};

// The generated type's reading against the reflective one.
template <class M>
void SameAsGeneral(std::string_view json) {
  const Message* prototype = Factory().GetPrototype(M::descriptor());
  for (form::JsonNulls nulls : kNullModes) {
    M fast;
    std::unique_ptr<Message> general(prototype->New());
    form::JsonMismatch fm, gm;
    common::Error fe = form::FromJson(json, &fast, &fm, nulls);
    common::Error ge = form::FromJson(json, general.get(), &gm, nulls);
    fuzz::FuzzCheck(fe.message() == ge.message(), "the two readers give another error");
    SameMismatch(fm, gm);
    fuzz::FuzzCheck(Bytes(fast) == Bytes(*general), "the two readers fill another message");
    if constexpr (std::is_same_v<M, tessal3::TransferRequest>) {
      google::protobuf::Arena arena;
      auto* onArena = google::protobuf::Arena::CreateMessage<M>(&arena);
      form::JsonMismatch am;
      common::Error ae = form::FromJson(json, onArena, &am, nulls);
      fuzz::FuzzCheck(ae.message() == fe.message(), "a batch on an arena gives another error");
      SameMismatch(am, fm);
      fuzz::FuzzCheck(Bytes(*onArena) == Bytes(fast), "a batch on an arena reads otherwise");
    }
  }
}

template <class M>
void ListSameAsGeneral(std::string_view json) {
  const Message* prototype = Factory().GetPrototype(M::descriptor());
  for (form::JsonNulls nulls : kNullModes) {
    std::vector<M> fast;
    std::vector<std::unique_ptr<Message>> general;
    form::JsonMismatch fm, gm;
    common::Error fe = form::FromJsonArray(json, &fast, &fm, nulls);
    common::Error ge = form::internal::FromJsonArray(
        json, M::descriptor(),
        [&]() -> Message* {
          general.emplace_back(prototype->New());
          return general.back().get();
        },
        [&] { general.clear(); }, &gm, nulls);
    fuzz::FuzzCheck(fe.message() == ge.message(), "the two list readers give another error");
    SameMismatch(fm, gm);
    fuzz::FuzzCheck(fast.size() == general.size(), "the two list readers make other lists");
    for (size_t i = 0; i < fast.size(); ++i) {
      fuzz::FuzzCheck(Bytes(fast[i]) == Bytes(*general[i]),
                      "the two list readers fill another element");
    }

    // A list on an arena that is read into again and again, as the update
    // route's kept batch is: the cleared elements of earlier inputs read as
    // fresh ones.
    static google::protobuf::Arena& arena = *new google::protobuf::Arena;
    static auto* kept =
        google::protobuf::Arena::Create<google::protobuf::RepeatedPtrField<M>>(&arena);
    form::JsonMismatch km;
    common::Error ke = form::FromJsonArray(json, kept, &km, nulls);
    fuzz::FuzzCheck(ke.message() == fe.message(), "a list read into again gives another error");
    SameMismatch(km, fm);
    fuzz::FuzzCheck(static_cast<size_t>(kept->size()) == fast.size(),
                    "a list read into again has another length");
    for (size_t i = 0; i < fast.size(); ++i) {
      fuzz::FuzzCheck(Bytes(kept->Get(static_cast<int>(i))) == Bytes(fast[i]),
                      "a list read into again fills another element");
    }
  }
}

template <class M>
void One(std::string_view json) {
  M msg;
  form::JsonMismatch mm;
  common::Error err = form::FromJson(json, &msg, &mm);
  if (!err.ok() && mm.found == form::JsonKind::kNone) {
    fuzz::FuzzCheck(msg.ByteSizeLong() == 0, "a syntax error left fields set");
  }
  auto text = form::ToJson(msg);
  fuzz::FuzzCheck(text.ok(), "a decoded message cannot be written");
  M again;
  common::Error err2 = form::FromJson(*text, &again);
  fuzz::FuzzCheck(err2.ok(), "the written form does not read back");
  fuzz::FuzzCheck(SameInForm(msg, again), "the round trip changed the message");
  auto text2 = form::ToJson(again);
  fuzz::FuzzCheck(text2.ok() && *text2 == *text, "writing the message again gives another text");
}

template <class M>
void List(std::string_view json) {
  std::vector<M> list;
  form::JsonMismatch mm;
  common::Error err = form::FromJsonArray(json, &list, &mm);
  if (!err.ok() && mm.found == form::JsonKind::kNone) {
    fuzz::FuzzCheck(list.empty(), "a syntax error left elements");
  }
  std::string text;
  fuzz::FuzzCheck(form::AppendJsonArray(list, &text).ok(), "a decoded list cannot be written");
  std::vector<M> again;
  fuzz::FuzzCheck(form::FromJsonArray(text, &again).ok(), "the written list does not read back");
  fuzz::FuzzCheck(again.size() == list.size(), "the round trip changed the list's length");
  for (size_t i = 0; i < list.size(); ++i) {
    fuzz::FuzzCheck(SameInForm(list[i], again[i]), "the round trip changed an element");
  }
  std::string text2;
  fuzz::FuzzCheck(form::AppendJsonArray(again, &text2).ok() && text2 == text,
                  "writing the list again gives another text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      One<tessal3::TransferRequest>(json);
      SameAsGeneral<tessal3::TransferRequest>(json);
      break;
    case 1:
      One<tessal3::TransferRequest::MetricValue>(json);
      SameAsGeneral<tessal3::TransferRequest::MetricValue>(json);
      break;
    case 2:
      One<tessal3::TransferStringRequest::MetricValue>(json);
      SameAsGeneral<tessal3::TransferStringRequest::MetricValue>(json);
      break;
    case 3:
      List<tessal3::TransferRequest::MetricValue>(json);
      ListSameAsGeneral<tessal3::TransferRequest::MetricValue>(json);
      break;
    case 4:
      List<tessal3::TransferStringRequest::MetricValue>(json);
      ListSameAsGeneral<tessal3::TransferStringRequest::MetricValue>(json);
      break;
  }
  return 0;
}
