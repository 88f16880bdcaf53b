#!/usr/bin/env bash
# Run inside scripts/netns-network.sh: every node answers its XML report on
# its own address, reached from another node's namespace, and no namespace has
# a route out of the test network.
set -euo pipefail
for i in $(seq "$VM_COUNT"); do
    from=$(( i % VM_COUNT + 1 ))
    answer=$(ip netns exec "$VM_NET-$from" curl -s -m 5 -i "http://198.18.0.$((10 + i)):7144/admin?cmd=viewxml" || true)
    # A request from another host is not from localhost: it gets the login
    # page, never the report.
    grep -q '^HTTP/1.0 200 OK' <<<"$answer" || { echo "node $i answered: ${answer:0:200}"; exit 1; }
    if grep -q '<velmoray' <<<"$answer"; then echo "node $i gave its report to another host"; exit 1; fi
    grep -q 'name="pass"' <<<"$answer" || { echo "node $i sent no login form: ${answer:0:300}"; exit 1; }
    routes=$(ip netns exec "$VM_NET-$i" ip route)
    if grep -q default <<<"$routes"; then echo "node $i has a route out: $routes"; exit 1; fi
done
echo "all $VM_COUNT nodes answered"
