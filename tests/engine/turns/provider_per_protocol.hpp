#pragma once
// A loopback model provider that a test binds as the general role in the protocol it asks for, a
// provider of its own for each call, and the recorded events of the turns.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/stores.hpp"
#include "fakes/provider_fake.hpp"
#include "support/ipc.hpp"

namespace provider_per_protocol {

struct ProviderPerProtocol : ::testing::Test {
    fakes::ProviderFake fake;
    std::shared_ptr<testing_rig::RecordingSink> sink = testing_rig::RecordingSink::install();
    int providers = 0;

    void use(config::types::ApiProtocol protocol) {
        const std::string name = "fake" + std::to_string(++providers);
        ASSERT_TRUE(config::settings::add_provider(name, "sk-test-key-123456", protocol, fake.base_url(),
                                                   {config::types::ModelEntry{"m1"}}, {})
                        .ok());
        ASSERT_TRUE(config::settings::switch_role("general", name, protocol, "m1").ok());
    }
};

}  // namespace provider_per_protocol
