"""Cortex: the tasks and memories models over one RedEX manager, with a watch on the tasks.

Each write appends one event to the model's RedEX channel ("cortex/tasks", "cortex/memories") and
returns its sequence; a read sees the write once the model's fold has applied it (wait_for_seq). A
watch yields the whole filtered list again after every change.

Run with PYTHONPATH=<build>/python: python3 examples/cortex.py
"""

import time

from qel import MemoriesAdapter, Redex, TasksAdapter

redex = Redex()  # in memory; Redex(persistent_dir=...) with persistent=True keeps the models on disk
ORIGIN = 0x51  # the writer's origin hash: which chain of the channel these writes belong to
tasks = TasksAdapter.open(redex, ORIGIN)
memories = MemoriesAdapter.open(redex, ORIGIN)
now = time.time_ns

watch = tasks.watch_tasks(status="pending")  # the pending tasks, now and after every change
print("pending at the start:", [t.title for t in next(watch)])
tasks.create(1, "write the report", now())
tasks.create(2, "book the train", now())
tasks.wait_for_seq(tasks.complete(1, now()))
print("all tasks:", [(t.id, t.title, t.status) for t in tasks.list_tasks()])
while True:  # a watch may fold several writes into one batch; read until the last state shows
    pending = [t.title for t in next(watch)]
    if pending == ["book the train"]:
        break
print("pending after the writes:", pending)
watch.close()

memories.store(1, "the train leaves at 9:12", ["travel"], "calendar", now())
memories.wait_for_seq(memories.store(2, "the report is due on Friday", ["work"], "mail", now()))
print("memories tagged travel:", [m.content for m in memories.list_memories(tag="travel")])
print(f"{tasks.count()} tasks, {memories.count()} memories")
tasks.close()
memories.close()
