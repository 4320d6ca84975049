/*
 * Drives HandleInputSwitchCall through a fake ImeOps that records each call by name. Each run
 * checks the calls in order, the single answer the recording result received, and the lines
 * written to a temporary file passed as the error stream. One test covers the success path for
 * several conversion modes; the other covers each way the switch can fail, plus an unknown method.
 */
#include "app/channels/input_switch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/channels/device_test_support.h"

namespace corvel {
namespace {

// The fake returns fixed non-null handles for the window and the context, and its three flags make
// the matching step fail on demand.
class FakeIme : public ImeOps {
  public:
    bool hasWindow = true, layoutLoads = true, hasContext = true;
    uint32_t conversion = 0, sentence = 0;
    std::vector<std::string> calls;

    // ViewWindow is not recorded, so a missing window shows up as no calls at all.
    void* ViewWindow() override { return hasWindow ? reinterpret_cast<void*>(0x10) : nullptr; }
    bool LoadChineseLayout(uint32_t* error) override {
        calls.push_back("load-layout");
        *error = 87;
        return layoutLoads;
    }
    void* GetContext(void*) override {
        calls.push_back("get-context");
        return hasContext ? reinterpret_cast<void*>(0x20) : nullptr;
    }
    void GetConversionStatus(void*, uint32_t* c, uint32_t* s) override {
        calls.push_back("get-status");
        *c = conversion;
        *s = sentence;
    }
    void SetConversionStatus(void*, uint32_t c, uint32_t s) override {
        calls.push_back("set-status " + std::to_string(c) + " " + std::to_string(s));
        conversion = c;
        sentence = s;
    }
    void ReleaseContext(void*, void*) override { calls.push_back("release"); }
    void AssociateContext(void*, void* context) override {
        calls.push_back(context ? "associate" : "associate-null");
    }
};

TEST(InputSwitchTest, ClearsOnlyTheNativeModeAndReassociates) {
    struct Case {
        uint32_t conversion;
        uint32_t expected;
    };
    // Chinese native input with full shape and symbols; already alphanumeric; native only.
    for (const Case c : {Case{0x0409, 0x0408}, Case{0x0008, 0x0008}, Case{0x1, 0x0}}) {
        FakeIme ime;
        ime.conversion = c.conversion;
        ime.sentence = 0x8;
        devicetest::RecordingResult result;
        std::FILE* err = std::tmpfile();
        HandleInputSwitchCall("switchToEnglishInput", &ime, result, err);
        // The new status is set first; release, the null association and the re-association follow
        // in that order.
        EXPECT_EQ(ime.calls,
                  (std::vector<std::string>{"load-layout", "get-context", "get-status",
                                            "set-status " + std::to_string(c.expected) + " 8",
                                            "release", "associate-null", "associate"}));
        EXPECT_EQ(result.answers,
                  (std::vector<std::string>{
                      "success \"Input method switched to Chinese layout with English mode\""}));
        EXPECT_EQ(devicetest::ReadAll(err), "Switched to Chinese layout with English input mode\n");
        std::fclose(err);
    }
}

TEST(InputSwitchTest, EachFailureAnswersOnceWithItsError) {
    struct Case {
        const char* what;
        bool controller, window, layout, context;
        const char* answer;
        const char* console;
        std::vector<std::string> calls;
    };
    // Failures before LoadChineseLayout record no calls. A missing controller or a missing input
    // context writes no console line, while a failed layout prints the fake's error number 87.
    const Case cases[] = {
        {"no controller",
         false,
         true,
         true,
         true,
         "error ERROR Flutter view controller is null.",
         "",
         {}},
        {"no view window",
         true,
         false,
         true,
         true,
         "error ERROR Failed to retrieve native window handle.",
         "Failed to retrieve hwnd from flutter view.\n",
         {}},
        {"layout",
         true,
         true,
         false,
         true,
         "error ERROR Failed to switch to Chinese input method.",
         "LoadKeyboardLayout failed with error code: 87\n",
         {"load-layout"}},
        // The layout stays loaded when the context cannot be had.
        {"context",
         true,
         true,
         true,
         false,
         "error IMM_ERROR Cannot get input context",
         "",
         {"load-layout", "get-context"}},
    };
    for (const Case& c : cases) {
        FakeIme ime;
        ime.hasWindow = c.window;
        ime.layoutLoads = c.layout;
        ime.hasContext = c.context;
        devicetest::RecordingResult result;
        std::FILE* err = std::tmpfile();
        // The "no controller" case passes null ops, as the channel does when the window has no
        // view controller.
        HandleInputSwitchCall("switchToEnglishInput", c.controller ? &ime : nullptr, result, err);
        EXPECT_EQ(result.answers, std::vector<std::string>{c.answer}) << c.what;
        EXPECT_EQ(devicetest::ReadAll(err), c.console) << c.what;
        EXPECT_EQ(ime.calls, c.calls) << c.what;
        std::fclose(err);
    }
    // A null stream is allowed, and an unknown method is answered NotImplemented before the null
    // ops is looked at.
    devicetest::RecordingResult other;
    HandleInputSwitchCall("switchToChinese", nullptr, other, nullptr);
    EXPECT_EQ(other.answers, std::vector<std::string>{"not-implemented"});
}

}  // namespace
}  // namespace corvel
