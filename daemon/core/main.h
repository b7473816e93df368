#pragma once
// Entry points of the resident daemon's start-up unit.

void sigterm(int);
void sigpipe(int);
void* thread_recv(void*);
void* thread_schedule(void*);
void* thread_vupdate(void*);
