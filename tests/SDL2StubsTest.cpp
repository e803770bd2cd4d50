// The libraries bound on request: the SDL2 client registry (initialising for the first
// client, sharing with later ones, shutting down after the last, its refusals) and SoundTouch.
#include "FFLoad.h"
#include "SDL2Stubs.h"
#include "SoundTouchStubs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Fixture whose teardown unloads SDL2 after every test, so each test starts with nothing bound
// and, as UnloadingClearsTheRegistry shows, with no client registered.
class SDLLoaderTest : public ::testing::Test {
protected:
  // Runs even when an ASSERT ends a test early, so a client left initialised is dropped with the
  // library instead of carrying into the next test.
  void TearDown() override { FFLoader().Unload(SDL2); }
};

// Nothing is bound here, so Init refuses with a message and the queries answer empty defaults
// (major version 0, no drivers).
TEST_F(SDLLoaderTest, RefusesWhileSDL2IsNotLoaded) {
  int client;
  EXPECT_FALSE(SDLLoader().Init(&client, "", "", false));
  EXPECT_EQ(SDLLoader().LastErrMsg(), "SDL2 not loaded.");
  EXPECT_EQ(SDLLoader().SDLVersion().major, 0);
  EXPECT_TRUE(SDLLoader().AudioDrivers().empty());
}

// The client's address is its key: the first Init brings up SDL2 audio, a later one joins it, and
// SDL_WasInit stays non-zero until the last of the two clients has quit.
TEST_F(SDLLoaderTest, SharesOneInitialisationBetweenClients) {
  ASSERT_TRUE(FFLoader().Load(SDL2)) << FFLoader().LastErrMsg();
  EXPECT_EQ(SDLLoader().SDLVersion().major, 2);
  EXPECT_FALSE(SDLLoader().AudioDrivers().empty());
  int first, second;
  ASSERT_TRUE(SDLLoader().Init(&first, "dummy", "", false)) << SDLLoader().LastErrMsg();
  EXPECT_EQ(SDLLoader().CurrentAudioDriver(), "dummy");
  EXPECT_NE(ff::SDL_WasInit(SDL_INIT_AUDIO), 0u);
  // An empty driver name is accepted for a client that joins an existing initialisation.
  EXPECT_TRUE(SDLLoader().Init(&second, "", "", false));
  SDLLoader().Quit(&first);
  EXPECT_NE(ff::SDL_WasInit(SDL_INIT_AUDIO), 0u) << "the second client still uses SDL2";
  SDLLoader().Quit(&second);
  EXPECT_EQ(ff::SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

// Other threads read the environment at any time (the libraries, the engine's tasks), so a
// chosen driver goes to SDL2 as a hint and the environment stays as the user set it.
TEST_F(SDLLoaderTest, ChoosesTheDriverWithoutWritingTheEnvironment) {
  ASSERT_TRUE(FFLoader().Load(SDL2)) << FFLoader().LastErrMsg();
  const char *had = getenv("SDL_AUDIODRIVER");
  const std::string saved = had ? had : "";
  // Init succeeding with "dummy" while the variable still reads nosuchaudio afterwards shows the
  // chosen driver never went through the environment.
  setenv("SDL_AUDIODRIVER", "nosuchaudio", 1);
  int client;
  EXPECT_TRUE(SDLLoader().Init(&client, "dummy", "", false)) << SDLLoader().LastErrMsg();
  EXPECT_EQ(SDLLoader().CurrentAudioDriver(), "dummy");
  const char *now = getenv("SDL_AUDIODRIVER");
  EXPECT_STREQ(now ? now : "(unset)", "nosuchaudio");
  SDLLoader().Quit(&client);
  // Puts back the user's value, or removes the variable if it was not set.
  if (had)
    setenv("SDL_AUDIODRIVER", saved.c_str(), 1);
  else
    unsetenv("SDL_AUDIODRIVER");
}

TEST_F(SDLLoaderTest, UnknownDriverLeavesSDL2Uninitialised) {
  ASSERT_TRUE(FFLoader().Load(SDL2)) << FFLoader().LastErrMsg();
  int client;
  EXPECT_FALSE(SDLLoader().Init(&client, "x", "", false));
  EXPECT_EQ(SDLLoader().LastErrMsg(), "Audio driver \"x\" not available");
  // Each refused driver leaves SDL2 uninitialised and the client unregistered, as the two checks
  // below confirm.
  EXPECT_FALSE(SDLLoader().Init(&client, "", "nosuchvideo", true));
  EXPECT_EQ(SDLLoader().LastErrMsg(), "Video driver \"nosuchvideo\" not available");
  EXPECT_EQ(ff::SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
  EXPECT_FALSE(SDLLoader().WasInit(&client));
}

TEST_F(SDLLoaderTest, UnloadingClearsTheRegistry) {
  ASSERT_TRUE(FFLoader().Load(SDL2)) << FFLoader().LastErrMsg();
  int client;
  ASSERT_TRUE(SDLLoader().Init(&client, "dummy", "", false)) << SDLLoader().LastErrMsg();
  // Unloads while a client is still registered, without Quit, to show unloading alone empties the
  // registry.
  FFLoader().Unload(SDL2);
  EXPECT_EQ(ff::SDL_Init, nullptr);
  EXPECT_EQ(SDLLoader().SDLVersion().major, 0);
  EXPECT_TRUE(SDLLoader().AudioDrivers().empty());
  EXPECT_FALSE(SDLLoader().WasInit(&client));
}

// The version is read when the library is bound; after unloading it reads 0 and the function
// pointers are null again.
TEST(SoundTouchStubsTest, BindsTheCInterfaceAndKeepsItsVersion) {
  ASSERT_TRUE(FFLoader().Load(libSoundTouch)) << FFLoader().LastErrMsg();
  EXPECT_GT(ff::SoundTouchVersion(), 0u);
  FFLoader().Unload(libSoundTouch);
  EXPECT_EQ(ff::SoundTouchVersion(), 0u);
  EXPECT_EQ(ff::soundtouch_createInstance, nullptr);
}

} // namespace
