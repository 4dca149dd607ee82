"""A local cluster of worker processes, and a scheduler plugin that kills one of them at a chosen moment."""
import os
import signal

import distributed
from distributed.diagnostics.plugin import SchedulerPlugin


def local_cluster():
    return distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        worker_dashboard_address="127.0.0.1:0",
        silence_logs=40,
    )


class KillOnce(SchedulerPlugin):
    """Ends, by its pid, a worker that holds a result the first task of a stage needs, when that task reaches a state.

    It runs inside the scheduler, so the moment is exact however busy the machine is.
    """

    def __init__(self, scheduler, stage, state):
        self.scheduler, self.stage, self.state = scheduler, f"varkel-{stage}-", state
        self.killed = None

    def transition(self, key, start, finish, *args, **kwargs):
        if self.killed is not None or finish != self.state or self.stage not in str(key):
            return
        task = self.scheduler.tasks[key]
        holders = task.who_has if finish == "memory" else {w for dep in task.dependencies for w in dep.who_has}
        victim = min(holders or self.scheduler.workers.values(), key=lambda w: w.address)
        self.killed = (str(key), finish, victim.pid)
        os.kill(victim.pid, signal.SIGKILL)


def compute_killing_a_worker(make, stage, state, timeout=90):
    """Computes make() on a fresh cluster, killing a worker at the moment.

    @return (result, killed, None), or (None, killed, the tasks left) when no result came within timeout seconds.
    """
    with local_cluster() as cluster, distributed.Client(cluster) as c:
        killer = KillOnce(cluster.scheduler, stage, state)
        cluster.scheduler.add_plugin(killer)
        fut = c.compute(make())
        try:
            distributed.wait(fut, timeout=timeout)
        except distributed.TimeoutError:
            left = sorted({(str(k), ts.state) for k, ts in cluster.scheduler.tasks.items() if ts.state in ("queued", "processing")})
            return None, killer.killed, left[:6]
        return c.gather(fut), killer.killed, None
