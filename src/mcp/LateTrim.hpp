#pragma once
// Gives the allocator's free pages back a little after a large answer was
// made. The transport frees an answer only once it is written, and glibc
// keeps what a large answer left among small blocks until someone trims:
// a process that then sits idle would hold it until its next large call.
namespace mcp::LateTrim {

// A trim about 1 s and again about 4 s from now (later requests move both);
// one thread of the process does them, started with the first request.
void schedule() noexcept;

} // namespace mcp::LateTrim
