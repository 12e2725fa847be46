"""Workflows and triggers: a build task whose completion starts a deploy task, and a clock trigger.

The WorkflowAdapter keeps each task's status, step and attempts in the RedEX channel
"cortex/workflow"; the TriggerEngine holds armed rules and answers, when told that a task changed or
that the clock moved, which actions are due. The caller performs the actions (here: submit or start).

Run with PYTHONPATH=<build>/python: python3 examples/workflow.py
"""

from qel import Redex, TriggerEngine, WorkflowAdapter

BUILD, DEPLOY, REPORT = 1, 2, 3
wf = WorkflowAdapter.open(Redex(), 0x77)
triggers = TriggerEngine(wf)


def act(actions):
    """Performs the actions the engine answered: each names a task and what to do with it."""
    for a in actions:
        print(f"  trigger fired: {a.kind} task {a.id}")
        wf.wait_for_seq(wf.submit(a.id) if a.kind == "submit" else wf.start(a.id))


wf.wait_for_seq(wf.submit(BUILD))
triggers.arm_after_task(BUILD, "submit", DEPLOY)     # when BUILD is done, submit DEPLOY
triggers.arm_if_result(BUILD, "tests", "green", "start", DEPLOY)  # and start it if the tests passed
triggers.arm_at_tick(100, "submit", REPORT)          # at tick 100, submit REPORT
print(f"{triggers.armed_count()} triggers armed")

wf.wait_for_seq(wf.start(BUILD))
wf.wait_for_seq(wf.advance(BUILD))  # step 1 of the build
triggers.record_result(BUILD, "tests", "green")
wf.wait_for_seq(wf.complete(BUILD))
print("build done; telling the engine:")
act(triggers.on_task_change(BUILD))
print("the clock reaches tick 100:")
act(triggers.on_tick(100))

for task in (BUILD, DEPLOY, REPORT):
    s = wf.get(task)
    print(f"task {task}: {s.status}, step {s.step}, attempts {s.attempts}")
c = wf.status_counts()
print(f"counts: submitted {c.submitted}, running {c.running}, done {c.done}; {triggers.armed_count()} armed")
