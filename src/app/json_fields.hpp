#pragma once
// Reading the fields of an IPC request record (the object under `req`) in the settings commands.
// Unknown keys are ignored; an absent or null optional field is not given; the first problem is
// kept as the reader's error ("missing field `name`", "invalid type: …, expected …") and the
// later reads answer defaults, so a reader can read every field and check once at the end.
//
// A record that declares its field order may also come in its positional form, an array of the
// field values in that order: elements are taken from the front, a field past the array's end is
// absent, and a required one there fails with the length error ("invalid length 0, expected
// struct CreateCharacterRequest with 13 elements"); elements past the last field are ignored.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.hpp"
#include "util/result.hpp"

namespace app {

class JsonFields {
  public:
    JsonFields(const app::Json& value, std::string_view record_name);
    // Also reads the positional form; `order` lists every field the reader reads and outlives it.
    JsonFields(const app::Json& value, std::string_view record_name, std::span<const std::string_view> order);

    bool ok() const { return !error_; }
    util::Error error() const { return util::err(error_.value_or("")); }

    std::string text(std::string_view key);
    std::optional<std::string> opt_text(std::string_view key);
    bool boolean(std::string_view key);
    std::optional<bool> opt_boolean(std::string_view key);
    // An unsigned integer up to `max`; the refusals name the range as u8, u16, u32 or u64.
    std::optional<std::uint64_t> opt_unsigned(std::string_view key, std::uint64_t max);
    std::optional<double> opt_number(std::string_view key);
    std::vector<std::string> text_list(std::string_view key);  // required
    std::optional<std::vector<std::string>> opt_text_list(std::string_view key);
    std::map<std::string, std::string> text_map(std::string_view key);  // required
    // The raw value of a present, non-null field, for nested records and lists of records.
    const app::Json* opt_value(std::string_view key);
    const app::Json* value(std::string_view key);  // required
    // Refuses a key given as null where the record has a default only for an absent key;
    // `expected` names the type in the error ("a boolean", "u8").
    void refuse_null(std::string_view key, std::string_view expected);
    // Records a problem of a nested value, prefixed with its key.
    void fail(std::string_view key, const std::string& message);

  private:
    // The field's value as given (null included), or nullptr when the record lacks it.
    const app::Json* lookup(std::string_view key) const;
    std::size_t position(std::string_view key) const;  // in `order_`; its size when not there
    const app::Json* find(std::string_view key, bool required);
    void fail_type(std::string_view key, const app::Json& v, std::string_view expected);

    const app::Json* object_ = nullptr;
    const app::Json* array_ = nullptr;
    std::string record_name_;
    std::span<const std::string_view> order_;
    std::optional<std::string> error_;
};

}  // namespace app
