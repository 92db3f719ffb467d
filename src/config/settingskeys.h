#pragma once

// Every setting in one table: its key in section LEMBRIX of ERP.INI, the window's field that
// shows it, its type, its default (as the file writes it) and when a save writes it. Loading,
// saving and the window's fields all go through this table, so that a new setting is one new
// row.

#include <climits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace lembrix::config {

struct Settings;

enum class KeyType { Integer, Boolean, Text };

// When a save writes a key.
enum class Written {
    // Every save: the keys the ERP's own programs know.
    Always,
    // Once the file has it or its value leaves the default, so that saving an older file adds
    // nothing to it.
    OnceUsed,
    // Never: a secret, read from the file only as an older version left it (SENHAEMAIL), or
    // kept in the credential store alone (the database password, which has no key).
    Never,
};

struct SettingKey {
    // The key in section LEMBRIX; empty for a secret that the file never holds.
    std::string_view name;
    // The object name of the window's field that shows it; empty when the window has none.
    std::string_view field;
    KeyType type;
    Written written;
    // The default, in the file's form: "1" or "0" for a boolean.
    std::string_view fallback;
    // The member of Settings that holds it, of the type above.
    std::variant<int& (*)(Settings&), bool& (*)(Settings&), std::string& (*)(Settings&)> member;
    // An integer read below this is this (a negative rate or age means none).
    int minimum = INT_MIN;
};

// Every setting, in the order a save adds missing keys to the file.
[[nodiscard]] std::span<const SettingKey> settingKeys();

// The member a row names, of a settings value.
template <typename T>
[[nodiscard]] T& valueOf(const SettingKey& key, Settings& settings) {
    return std::get<T& (*)(Settings&)>(key.member)(settings);
}
template <typename T>
[[nodiscard]] const T& valueOf(const SettingKey& key, const Settings& settings) {
    return valueOf<T>(key, const_cast<Settings&>(settings));
}

}  // namespace lembrix::config
