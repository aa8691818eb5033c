#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <optional>

// A folder of its own under the temporary directory (the prefix plus a random suffix),
// removed with all it holds when the object goes.
struct TempFolder
{
    explicit TempFolder (const juce::String& prefix)
        : dir (juce::File::getSpecialLocation (juce::File::tempDirectory)
                   .getChildFile (prefix + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64())))
    {
        dir.createDirectory();
    }

    ~TempFolder() { dir.deleteRecursively(); }

    TempFolder (const TempFolder&) = delete;
    TempFolder& operator= (const TempFolder&) = delete;

    juce::File file (const juce::String& name) const { return dir.getChildFile (name); }

    // Writes the bytes to a file of that name in the folder and returns the file.
    juce::File write (const juce::String& name, const juce::MemoryBlock& data) const
    {
        auto f = dir.getChildFile (name);
        f.replaceWithData (data.getData(), data.getSize());
        return f;
    }

    juce::File dir;
};

// The file names of a list of files, in its order.
inline juce::StringArray namesOf (const juce::Array<juce::File>& files)
{
    juce::StringArray names;
    for (const auto& f : files)
        names.add (f.getFileName());
    return names;
}

// Sets an environment variable (or removes it, given no value) for the life of the
// object and puts the old value back.
class ScopedEnvVar
{
public:
    ScopedEnvVar (const char* nameIn, const std::optional<juce::String>& value) : name (nameIn)
    {
        if (auto* old = std::getenv (name))
            previous = juce::String (old);

        if (value)
            ::setenv (name, value->toRawUTF8(), 1);
        else
            ::unsetenv (name);
    }

    ~ScopedEnvVar()
    {
        if (previous)
            ::setenv (name, previous->toRawUTF8(), 1);
        else
            ::unsetenv (name);
    }

    ScopedEnvVar (const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator= (const ScopedEnvVar&) = delete;

private:
    const char* name;
    std::optional<juce::String> previous;
};

// A temporary folder with HOME, XDG_CONFIG_HOME and KAVROL_SLICE_DIR pointing at its
// "home", "xdg" and "slices", so that nothing a test remembers reaches the user's
// folders. The variables are put back before the folder goes.
struct SliceFolderSandbox
{
    explicit SliceFolderSandbox (const juce::String& prefix) : folder (prefix) {}

    TempFolder folder;
    const juce::File root = folder.dir;
    const juce::File sliceDir = root.getChildFile ("slices");
    ScopedEnvVar home { "HOME", root.getChildFile ("home").getFullPathName() };
    ScopedEnvVar xdg { "XDG_CONFIG_HOME", root.getChildFile ("xdg").getFullPathName() };
    ScopedEnvVar sliceEnv { "KAVROL_SLICE_DIR", sliceDir.getFullPathName() };
};
