#pragma once

// The resource table compiled into the program (fonts and artwork; the generated BinaryData
// namespace holds each entry's data and size for direct use).
namespace EmbeddedResources
{
    // The data of the entry whose resource name equals name exactly, with sizeInBytes set to
    // its size; nullptr (and sizeInBytes 0) when there is no such entry.
    const char* getNamedResource (const char* name, int& sizeInBytes) noexcept;
}
