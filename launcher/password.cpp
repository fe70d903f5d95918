/*
 * Obtains the key password, letting the listing of the key folder decide between one unlock prompt
 * and the first-start dialogue.
 */
#include "launcher/password.h"

#include <fmt/format.h>

#include <cstdio>

#include "chain/wallet/softwallet/keystore/keystore.h"
#include "platform/console/console.h"

namespace corvex::launcher {

namespace {

void PrintLine(const std::string& s) {
  // Writes exactly the bytes given and adds no newline, so each text carries its own.
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Without the flush, buffered text could still be unseen when the user is asked to type.
  std::fflush(stdout);
}

Expected<std::string> Prompt(const char* text) {
  auto pw = console::GetPassword(text);
  if (!pw) return Fail(fmt::format("Failed to get password: {}", pw.error().message()));
  return pw;
}

}  // namespace

std::vector<common::Address> ListKeyAddresses(const std::string& folder) {
  return keystore::ListKeyFolder(folder);
}

Expected<std::string> SetOrGetPassword(config::Reader& cfg) {
  const std::string folder = cfg.GetString("ombrel.configPath") + "/key/encrypted/";
  if (!ListKeyAddresses(folder).empty()) return Prompt(kUnlockPrompt);
  if (!console::PasswordIsInteractive()) return Prompt("");

  PrintLine(
      "\nYou are launching the Corvex Nimbar Node for the first time. Welcome and please follow "
      "the instructions to setup the node.\n\n");
  auto first = Prompt("Please choose your password for the Corvex Nimbar Node: ");
  // Tests whether the prompt succeeded, not whether the text is empty, so an empty password goes
  // on to the comparison below.
  if (!first) return first;
  auto again = Prompt("Please enter your password again: ");
  if (!again) return again;
  if (*first != *again) return Fail("Passwords do not match");
  const std::string dashes(107, '-');
  PrintLine("\n" + dashes +
        "\nIMPORTANT: Please store your password securely. You will need it each time you launch "
        "the Corvex Nimbarn Node.\n" +
        dashes + "\n\n");
  return first;
}

}  // namespace corvex::launcher
