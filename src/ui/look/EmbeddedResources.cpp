#include "ui/look/EmbeddedResources.h"

#include <cstring>

#include <BinaryData.h>

namespace EmbeddedResources
{
    const char* getNamedResource (const char* name, int& sizeInBytes) noexcept
    {
        sizeInBytes = 0;

        if (name == nullptr)
            return nullptr;

        // The generated lookup matches names by hash alone, so a name outside the table whose
        // hash collides with an entry would get that entry's data: compare the names first.
        for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
            if (std::strcmp (BinaryData::namedResourceList[i], name) == 0)
                return BinaryData::getNamedResource (BinaryData::namedResourceList[i], sizeInBytes);

        return nullptr;
    }
}
