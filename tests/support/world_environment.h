#pragma once

#include <memory>

#include <gtest/gtest.h>

namespace test_support {

// The servers and folders a test program shares: made before its first test and taken down after its
// last; `world` points at them meanwhile. Registered with testing::AddGlobalTestEnvironment, which
// owns it.
template <typename World>
class world_environment final : public testing::Environment {
public:
    explicit world_environment(World*& world) : world_(world) {}

    void SetUp() override {
        owned_ = std::make_unique<World>();
        world_ = owned_.get();
    }
    void TearDown() override {
        world_ = nullptr;
        owned_.reset();
    }

private:
    World*& world_;
    std::unique_ptr<World> owned_;
};

}  // namespace test_support
