// Work spread over threads, for the programs: how many cores the process
// may use, and a team of tasks run at once. (The library keeps its own
// threads inside pic/.)
#pragma once

#include <functional>

// The cores this process may run on (its affinity on Linux, so that a run
// held to two cores uses two), at least 1.
int par_cores();

// work(t) for every t from 0 to k - 1, at once: task 0 on the calling
// thread, the others on threads of their own. A thread the system will not
// start (no memory for its stack, a limit on threads) leaves its task to
// the calling thread, which runs it after its own, so the work is done
// whatever the threads to be had; tasks that share work out among
// themselves (each taking the next item from a counter) give the same
// results either way. Returns once every task has ended; the first
// exception a task threw is then thrown again here.
void par_team(int k, const std::function<void(int task)> &work);
