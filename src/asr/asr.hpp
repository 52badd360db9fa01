#pragma once
// Speech-recognition vendor knowledge: the templates the page pre-fills a provider from, the JSON
// Schema of the whole configuration, and the check of one stored provider against its template.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/asr.hpp"

namespace asr {

using config::asr::AsrMode;
using config::asr::AsrProviderConfig;
using config::asr::AsrVendor;

struct AsrAuthFieldTemplate {
    std::string key, label;
    bool required = false, sensitive = false;
    std::string placeholder, description;
};

struct AsrEndpointTemplate {
    std::string mode, default_url, description;
};

struct AsrProviderTemplate {
    std::string vendor, label, docs_url;
    std::vector<std::string> supported_modes;
    std::vector<AsrAuthFieldTemplate> auth_fields;
    std::vector<AsrEndpointTemplate> endpoint_mapping;
    nlohmann::json default_params;  // object of texts
};

struct AsrValidationResult {
    bool success = false;
    std::optional<std::string> mode;
    std::string message;
    std::vector<std::string> missing_fields;
    std::vector<std::string> warnings;
};

AsrAuthFieldTemplate field(std::string_view key, std::string_view label, bool required, bool sensitive,
                           std::string_view placeholder, std::string_view description);
AsrEndpointTemplate endpoint(AsrMode mode, std::string_view default_url, std::string_view description);

std::vector<AsrProviderTemplate> vendor_templates();
nlohmann::ordered_json templates_json(const std::vector<AsrProviderTemplate>& templates);

namespace unified_provider_json_schema_detail {
nlohmann::json required_rule(std::string_view vendor, const std::vector<std::string>& keys);
}
// The schema document; its objects are key-sorted.
nlohmann::json unified_provider_json_schema();

AsrValidationResult validate_provider_config(const AsrProviderConfig& provider,
                                             const config::asr::StringMap& auth, std::optional<AsrMode> mode);
nlohmann::ordered_json validation_json(const AsrValidationResult& r);

}  // namespace asr
