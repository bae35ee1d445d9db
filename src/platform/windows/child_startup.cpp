/*
 * Builds the STARTUPINFOEXW that limits a child's inherited handles to its three standard streams.
 * make() first records the distinct handles, then sizes, initializes and fills a one-entry
 * attribute list, and finally sets the standard-stream fields. The handle vector and the list
 * storage stay inside the object because the list refers to them until the destructor deletes it.
 */
#include "platform/windows/child_startup.h"

#include <algorithm>

#include "platform/windows/wide.h"

namespace tq::windows {

Result<std::unique_ptr<ChildStartup>> ChildStartup::make(HANDLE input, HANDLE output, HANDLE error) {
    std::unique_ptr<ChildStartup> made(new ChildStartup());
    // A handle listed twice is refused by the system.
    made->m_inherited = {input, output, error};
    // Sorting puts equal handles side by side so that unique can drop them, e.g. {A, B, B} becomes
    // {A, B}.
    std::sort(made->m_inherited.begin(), made->m_inherited.end());
    made->m_inherited.erase(std::unique(made->m_inherited.begin(), made->m_inherited.end()), made->m_inherited.end());

    SIZE_T size = 0;
    // This sizing call is expected to fail; its only job is to report in size the bytes the list
    // needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    made->m_storage.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(made->m_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return fail(last_error_text());
    // Set only after initialization succeeds, so the destructor never deletes a list that was
    // never initialized.
    made->m_startup.lpAttributeList = attributes;
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, made->m_inherited.data(),
                                   made->m_inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        return fail(last_error_text());
    }
    auto& startup = made->m_startup.StartupInfo;
    startup.cb = sizeof(made->m_startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    return made;
}

ChildStartup::~ChildStartup() {
    if (m_startup.lpAttributeList != nullptr) DeleteProcThreadAttributeList(m_startup.lpAttributeList);
}

} // namespace tq::windows
