/*
 * Supplies the wording of the client's entry errors, in English and in Russian, along with the
 * fixed error values that callers match on. Each table is a function-local constant, built on the
 * first call and handed out by reference, so its string views and its cause pointer stay valid for
 * later callers. Both tables fill the struct by position, which makes the order of the lines here
 * part of the contract with the header.
 */
#include "agentclient/messages.h"

#include <memory>
#include <vector>

namespace vox::agentclient {

// The tables hold the addresses of the first two constants, and an error is matched by identity,
// so a second Error made with the same text would not stand in for them.
const Error ErrNodeKeyChanged = Error::New("node key changed");
const Error ErrNodeKeyChangedRu = Error::New("ключ узла сменился");
const Error ErrEntryRefused = Error::New("the node refuses entry");

// The text is the whole message. ErrEntryRefused goes into the list of causes and not into the
// wording, so callers can test for it whatever the text says.
Error entryRefusal(std::string text) {
  return Error(std::make_shared<const ErrorNode>(std::move(text), std::vector<Error>{ErrEntryRefused}));
}

// Twenty texts come first, then the cause pointer, the agent flag and four texts on the link's
// start. Two swapped texts still compile, so a new field needs its line at the same place in both
// tables, with the placeholders its caller fills.
const messages& english() {
  static const messages m{
      "client keys not read: %w",
      "client keys do not parse: %w",
      "client key does not parse: %w",
      "client key is not PKCS8: %w",
      "client key is not ECDSA",
      "the node did not name its key: this client speaks to a docs/134 node and newer",
      "the node offers key exchange %v, which this client does not know",
      "%w: the node was wiped or replaced; delete %s to connect anew",
      "the node's signature over the exchange failed",
      "node key is unusable: %w",
      "the node is uninitialized: run with -password to create it with your lock password",
      "the node does not know this client: enter with -password or -pin",
      "the node refused entry (%v): %v",
      "client keys not saved: %w",
      "the node is sealed: run with -password",
      "the node is sealed and the device key cannot unseal it (%w): run with -password",
      "the node is locked: run with -pin or -password",
      "the node did not open (%v): %v",
      "the node's answer did not decrypt: %w",
      "the node answered with a plain frame inside the built channel: fields %v",
      &ErrNodeKeyChanged,
      true,
      "the node did not say hello: %w",
      "the first frame is not hello: %v",
      "a frame of the node did not decrypt: %w",
      "the node said hello and then gave no answer to the entry within %s",
  };
  return m;
}

// The sealed text stands twice because the struct has two fields for it. Removing the repeat would
// move the lines after it into the wrong fields.
const messages& russian() {
  static const messages m{
      "ключи клиента не прочитаны: %w",
      "ключи клиента не разбираются: %w",
      "ключ клиента не разбирается: %w",
      "ключ клиента не PKCS8: %w",
      "ключ клиента не ECDSA",
      "узел не назвал свой ключ: этот клиент говорит с узлом docs/134 и новее",
      "узел предлагает обмен ключами %v, этот клиент его не знает",
      "%w: узел снесён или подменён; удалите %s, чтобы подключиться заново",
      "подпись узла над обменом не сошлась",
      "ключ узла не годится: %w",
      "узел не заведён: запустите с -password, чтобы завести его своим паролем блокировки",
      "узел не знает этого клиента: войдите с -password или -pin",
      "узел не пустил (%v): %v",
      "ключи клиента не сохранены: %w",
      "узел заперт: запустите с -password",
      "узел заперт: запустите с -password",
      "узел заблокирован: запустите с -pin или -password",
      "узел не открылся (%v): %v",
      "ответ узла не расшифровался: %w",
      "узел ответил открытым кадром в собранном канале: поля %v",
      &ErrNodeKeyChangedRu,
      false,
      "узел не поздоровался: %w",
      "первый кадр — не hello: %v",
      "кадр узла не расшифровался: %w",
      "узел поздоровался и не ответил на вход за %s",
  };
  return m;
}

}  // namespace vox::agentclient
