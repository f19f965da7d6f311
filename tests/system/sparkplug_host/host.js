// A Sparkplug B primary host for the edge node's conformance test, built on
// Eclipse Tahu's payload codec (npm sparkplug-payload) and not on the
// program's own code. It keeps its STATE (with a will), decodes every
// message of the group, checks it against the edge node's statements of
// Sparkplug 3.0 (each by its tck-id), asks for a rebirth by alias once, and
// reads the records as a host would: each template instance through the
// definition its NBIRTH gave, units from the definition's properties.
//
//   node host.js PORT HOST_ID GROUP REPORT [ONLINE_AFTER_MS] [persistent]
// "persistent": a historian's session, kept by the broker (not clean).
// On SIGTERM (or SIGINT) it writes REPORT (JSON) and ends; each birth and
// death it gets is a line of REPORT.seen meanwhile. Besides the
// rules it counts, per node, the seq gaps within a birth (a host would ask
// for a rebirth on each), the data that came before any birth since the
// host's own connection (a host that came back after the node asks for one
// too, without any fault of the node), and each record by its id.
"use strict";
const fs = require("fs");
const mqtt = require("mqtt");
const tahu = require("sparkplug-payload").get("spBv1.0");
const Raw = require("sparkplug-payload/lib/sparkplugPayloadProto").org.eclipse.tahu.protobuf.Payload;

const [port, hostId, group, reportFile, onlineAfterArg, sessionArg] = process.argv.slice(2);
const onlineAfter = Number(onlineAfterArg || 0);
const stateTopic = `spBv1.0/STATE/${hostId}`;
const since = Date.now();

// tck-id -> { checked, failures }
const rules = {};
function check(id, ok, detail) {
    const r = (rules[id] = rules[id] || { checked: 0, failures: [] });
    r.checked++;
    if (!ok && r.failures.length < 5) r.failures.push(detail);
}

// Sparkplug B's data types: the basic ones and the property value types.
const BASIC_TYPES = new Set([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                             22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34]);
const PROPERTY_TYPES = new Set([...BASIC_TYPES, 20, 21]);
const TEMPLATE = 19;

const has = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);
const num = (v) => (v == null ? v : Number(v.toString()));

let online = false;
let onlineAt = 0;
let rebirthAsked = false;
const nodes = {}; // node id -> { seq, bdSeq, born, aliases, definitions, deviceBorn, readable }
let messages = 0;

function node(id) {
    return (nodes[id] = nodes[id] || {
        seq: null, bdSeq: null, born: false, aliases: new Set(), definitions: {}, deviceBorn: {},
        lastBirth: null, readable: {}, births: 0, historicalFrames: 0, gaps: 0, unknown: false,
        dataBeforeBirth: 0, records: {}
    });
}

// Every metric of a payload, template members with it, and where each is.
function* walk(metrics, inTemplate) {
    for (const m of metrics || []) {
        yield { m, inTemplate };
        if (has(m, "templateValue")) yield* walk(m.templateValue.metrics, true);
    }
}

function checkProperties(m, inBirth, where) {
    if (!has(m, "properties")) return;
    const p = m.properties;
    check("tck-id-payloads-propertyset-keys-array-size", (p.keys || []).length === (p.values || []).length, where);
    check("tck-id-payloads-propertyset-values-array-size", (p.values || []).length === (p.keys || []).length, where);
    for (const v of p.values || []) {
        if (inBirth) check("tck-id-payloads-metric-propertyvalue-type-req", has(v, "type"), where);
        if (has(v, "type")) check("tck-id-payloads-metric-propertyvalue-type-value", PROPERTY_TYPES.has(v.type), where);
    }
}

function metricValue(m) {
    for (const k of ["intValue", "longValue", "floatValue", "doubleValue", "booleanValue", "stringValue"])
        if (has(m, k)) return k === "longValue" || k === "intValue" ? num(m[k]) : m[k];
    return null;
}

function checkTemplates(type, n, metrics, where) {
    const birth = type === "NBIRTH" || type === "DBIRTH";
    for (const m of metrics || []) {
        if (!has(m, "templateValue")) continue;
        const t = m.templateValue;
        check("tck-id-payloads-template-is-definition", has(t, "isDefinition"), where);
        if (t.isDefinition) {
            check("tck-id-payloads-template-definition-nbirth-only", type === "NBIRTH", where);
            check("tck-id-payloads-template-definition-is-definition", t.isDefinition === true, where);
            check("tck-id-payloads-template-definition-ref", !has(t, "templateRef"), where);
            check("tck-id-payloads-template-ref-definition", !has(t, "templateRef"), where);
            if (has(t, "version")) check("tck-id-payloads-template-version", typeof t.version === "string", where);
            n.definitions[m.name.replace(/^_types_\//, "")] = t;
            continue;
        }
        check("tck-id-payloads-template-instance-is-definition", t.isDefinition === false, where);
        check("tck-id-payloads-template-instance-ref", typeof t.templateRef === "string" && t.templateRef.length > 0,
              where);
        const d = n.definitions[t.templateRef];
        if (birth) check("tck-id-payloads-template-definition-nbirth", d != null, `${where}: ${t.templateRef}`);
        if (!d) continue;
        const defined = new Set((d.metrics || []).map((x) => x.name));
        const given = (t.metrics || []).map((x) => x.name);
        check("tck-id-payloads-template-instance-members", given.every((x) => defined.has(x)), where);
        check("tck-id-payloads-template-definition-members", given.every((x) => defined.has(x)), where);
        if (birth)
            check("tck-id-payloads-template-instance-members-birth",
                  [...defined].every((x) => given.includes(x)), where);
    }
}

// What a host shows of an instance: each member by its name with its value
// and its unit, all from the definition the NBIRTH gave.
function read(n, name, t, ms) {
    const d = n.definitions[t.templateRef];
    if (!d) return;
    const out = { template: t.templateRef, time: ms, members: {} };
    for (const member of t.metrics || []) {
        const def = (d.metrics || []).find((x) => x.name === member.name);
        const props = {};
        for (const src of [def, member]) {
            if (!src || !has(src, "properties")) continue;
            (src.properties.keys || []).forEach((k, i) => { props[k] = metricValue(src.properties.values[i]); });
        }
        out.members[member.name] = {
            value: member.isNull ? null : metricValue(member),
            type: def ? def.datatype : null,
            unit: props.engUnit == null ? "" : props.engUnit,
            description: props.description || ""
        };
    }
    if (has(t, "properties")) out.properties = {};
    n.readable[name] = n.readable[name] || [];
    n.readable[name].push(out);
}

function onMessage(topic, buf, packet) {
    if (topic.startsWith("spBv1.0/STATE/")) return;
    const parts = topic.split("/");
    const [, grp, type, nodeId, device] = parts;
    if (grp !== group) return;
    const where = `${type} ${nodeId}${device ? "/" + device : ""} #${messages}`;
    messages++;
    let raw;
    try {
        raw = Raw.decode(buf);
        tahu.decodePayload(buf); // the codec a host uses must take it too
    } catch (e) {
        check("tck-id-message-flow-edge-node-birth-publish-nbirth-payload", false, `${where}: ${e.message}`);
        return;
    }
    if (type === "NCMD" || type === "DCMD") return;
    // Births and deaths as they come, for the test to wait on.
    if (type.endsWith("BIRTH") || type.endsWith("DEATH")) fs.appendFileSync(reportFile + ".seen", `${type} ${nodeId}\n`);
    const n = node(nodeId);
    const metrics = raw.metrics || [];
    const birth = type === "NBIRTH" || type === "DBIRTH";
    const data = type === "NDATA" || type === "DDATA";
    const seq = has(raw, "seq") ? num(raw.seq) : null;

    if (type === "NBIRTH") {
        check("tck-id-message-flow-edge-node-birth-publish-phid-wait", online && Date.now() >= onlineAt,
              `${where}: born before the primary host was online`);
        check("tck-id-payloads-nbirth-seq", seq === 0, `${where}: seq ${seq}`);
        check("tck-id-topics-nbirth-seq-num", seq === 0, `${where}: seq ${seq}`);
        check("tck-id-payloads-nbirth-timestamp", has(raw, "timestamp"), where);
        check("tck-id-topics-nbirth-timestamp", has(raw, "timestamp"), where);
        const bd = metrics.find((m) => m.name === "bdSeq");
        check("tck-id-payloads-nbirth-bdseq", bd != null && bd.datatype === 4, where);
        check("tck-id-topics-nbirth-bdseq-included", bd != null, where);
        const rebirth = metrics.find((m) => m.name === "Node Control/Rebirth");
        check("tck-id-payloads-nbirth-rebirth-req", rebirth != null, where);
        check("tck-id-topics-nbirth-rebirth-metric", rebirth != null, where);
        check("tck-id-operational-behavior-data-commands-rebirth-name", rebirth != null, where);
        check("tck-id-operational-behavior-data-commands-rebirth-datatype", rebirth && rebirth.datatype === 11, where);
        check("tck-id-operational-behavior-data-commands-rebirth-value", rebirth && rebirth.booleanValue === false,
              where);
        n.born = true;
        n.unknown = false;
        n.births++;
        n.bdSeq = bd ? num(bd.longValue) : null;
        n.aliases = new Set();
        n.definitions = {};
        n.deviceBorn = {};
        n.lastBirth = raw;
    } else if (type === "NDEATH") {
        check("tck-id-topics-ndeath-seq", !has(raw, "seq"), where);
        check("tck-id-payloads-ndeath-seq", !has(raw, "seq"), where);
        check("tck-id-topics-ndeath-payload", metrics.length === 1 && metrics[0].name === "bdSeq", where);
        const bd = metrics.find((m) => m.name === "bdSeq");
        check("tck-id-payloads-ndeath-bdseq", bd != null && num(bd.longValue) === n.bdSeq,
              `${where}: ${bd && num(bd.longValue)} after birth ${n.bdSeq}`);
        n.born = false;
        n.seq = null;
        return;
    } else if (n.unknown) {
        // The host was away: it has no birth of this session of the node.
        n.dataBeforeBirth++;
        return;
    } else {
        check("tck-id-message-flow-device-birth-publish-nbirth-wait", n.born, `${where}: before the NBIRTH`);
    }

    // seq: in every message but NDEATH, one more each time.
    check("tck-id-payloads-sequence-num-always-included", seq != null, where);
    if (type !== "NBIRTH" && n.seq != null) {
        check("tck-id-payloads-sequence-num-incrementing", seq === (n.seq + 1) % 256,
              `${where}: seq ${seq} after ${n.seq}`);
        if (seq !== (n.seq + 1) % 256) n.gaps++;
    }
    n.seq = seq;

    if (type === "DBIRTH") {
        check("tck-id-payloads-dbirth-seq", seq != null, where);
        n.deviceBorn[device] = true;
    }
    if (type === "DDATA" || type === "DDEATH")
        check("tck-id-payloads-dbirth-order", n.deviceBorn[device] === true || type === "DDEATH",
              `${where}: before the DBIRTH`);
    if (type === "DDEATH") n.deviceBorn[device] = false;

    checkTemplates(type, n, metrics, where);
    const lowered = new Set();
    for (const { m, inTemplate } of walk(metrics, false)) {
        const definition = has(m, "templateValue") && m.templateValue.isDefinition;
        const w = `${where} ${m.name || "alias " + num(m.alias)}`;
        check("tck-id-payloads-name-requirement", has(m, "name") || has(m, "alias"), w);
        if (birth) {
            check("tck-id-payloads-metric-datatype-req", has(m, "datatype"), w);
            check("tck-id-operational-behavior-data-publish-nbirth-values",
                  m.isNull === true || metricValue(m) !== null || has(m, "templateValue"), w);
        }
        if (has(m, "datatype")) {
            check("tck-id-payloads-metric-datatype-value", BASIC_TYPES.has(m.datatype), w);
            check("tck-id-payloads-metric-datatype-value-type", Number.isInteger(m.datatype) && m.datatype >= 0, w);
        }
        if (!inTemplate) {
            check("tck-id-payloads-name-birth-data-requirement", !(birth || data) || has(m, "timestamp"), w);
            if (birth && !definition) {
                // Definitions are types, not values: no alias.
                check("tck-id-payloads-alias-birth-requirement", has(m, "name") && has(m, "alias"), w);
                const a = num(m.alias);
                check("tck-id-payloads-alias-uniqueness", !n.aliases.has(a), `${w}: alias ${a} twice`);
                n.aliases.add(a);
            }
            if (data) {
                check("tck-id-payloads-alias-data-cmd-requirement", has(m, "alias") && !has(m, "name"), w);
                check("tck-id-payloads-metric-datatype-not-req", !has(m, "datatype"), w);
                if (type === "DDATA" && m.isHistorical) n.historicalFrames++;
            }
            if (has(m, "name") && !definition) {
                const l = m.name.toLowerCase();
                check("tck-id-case-sensitivity-metric-names", !lowered.has(l), w);
                lowered.add(l);
            }
        }
        checkProperties(m, birth, w);
    }

    // The records as a host reads them: instance -> definition -> units.
    if (type === "NBIRTH" || type === "NDATA") {
        const names = {};
        if (n.lastBirth) for (const m of n.lastBirth.metrics || []) if (has(m, "alias")) names[num(m.alias)] = m.name;
        for (const m of metrics)
            if (has(m, "templateValue") && !m.templateValue.isDefinition) {
                read(n, m.name || names[num(m.alias)], m.templateValue, num(m.timestamp));
                const t = m.templateValue;
                const id = (t.metrics || []).find((x) => x.name === "id");
                if (type === "NDATA" && (t.templateRef === "FillRecord" || t.templateRef === "LotRecord") && id &&
                    has(id, "stringValue")) {
                    const end = (t.metrics || []).find((x) => x.name === (t.templateRef === "FillRecord" ? "end" : "last"));
                    const r = (n.records[id.stringValue] =
                        n.records[id.stringValue] || { n: 0, historical: false, end: end ? num(end.longValue) : 0 });
                    r.n++;
                    r.historical = r.historical || m.isHistorical === true;
                }
            }
    }

    // A rebirth asked once, by alias as a host using the birth's aliases
    // does, after the node's first record.
    if (type === "NDATA" && !rebirthAsked && n.lastBirth) {
        const r = n.lastBirth.metrics.find((m) => m.name === "Node Control/Rebirth");
        rebirthAsked = true;
        client.publish(`spBv1.0/${group}/NCMD/${nodeId}`,
                       Buffer.from(tahu.encodePayload({
                           timestamp: Date.now(),
                           metrics: [{ alias: num(r.alias), type: "Boolean", value: true }]
                       })), { qos: 0 });
        n.rebirthAskedAt = n.births;
    }
}

const stamp = Date.now();
const client = mqtt.connect(`mqtt://127.0.0.1:${port}`, {
    clientId: `host-${hostId}`, clean: sessionArg !== "persistent", protocolVersion: 4, reconnectPeriod: 200,
    will: { topic: stateTopic, payload: JSON.stringify({ online: false, timestamp: stamp }), qos: 1, retain: true }
});
client.on("connect", () => {
    client.subscribe([`spBv1.0/${group}/#`, stateTopic], { qos: 1 }, () => {
        setTimeout(() => {
            online = true;
            onlineAt = Date.now();
            client.publish(stateTopic, JSON.stringify({ online: true, timestamp: stamp }), { qos: 1, retain: true });
        }, onlineAfter);
    });
});
client.on("message", onMessage);
// Away from the broker, the host knows no node's session any more.
client.on("close", () => {
    for (const n of Object.values(nodes)) {
        n.unknown = true;
        n.seq = null;
    }
});

function finish() {
    const report = { messages, rules, nodes: {} };
    for (const [id, n] of Object.entries(nodes))
        report.nodes[id] = { births: n.births, rebirthAskedAt: n.rebirthAskedAt, readable: n.readable,
                             historicalFrames: n.historicalFrames, gaps: n.gaps, dataBeforeBirth: n.dataBeforeBirth,
                             records: n.records };
    fs.writeFileSync(reportFile, JSON.stringify(report, null, 1));
    client.publish(stateTopic, JSON.stringify({ online: false, timestamp: stamp }), { qos: 1, retain: true }, () => {
        client.end(false, () => process.exit(0));
    });
    setTimeout(() => process.exit(0), 2000);
}
process.on("SIGTERM", finish);
process.on("SIGINT", finish);
fs.writeFileSync(reportFile + ".started", String(since));
