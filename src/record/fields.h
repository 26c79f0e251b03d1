// The fields of the joint message and of the stored records, each named once.
//
// Each list is an X-macro: QX_..._FIELDS(X) calls X once per field, in order.
// The structs (QXMessage, Item, SysStat), the message text and its reading
// back, fieldsOf() (and through it the document encoding and the record
// print) and the two event writers expand these lists; a field is added,
// moved or renamed here alone.
//
// This header only defines macros; each user defines what a source below
// reads, where it has the values at hand.
#pragma once

// The joint message, QXMessage, in message order (the order of the keys of
// its JSON text in the hand-off slot): X(Field, start value, source), the
// source being where createMessageJSON takes the field's text:
//   current        the same field of rcvdQXmessage
//   text(v)        the station variable v
//   list(v)        the list text of the sample list v
//   port(v)        vA or vB by TipInUse of rcvdQXmessage ("A", "B"), else "NONE"
//   portList(v)    the list text of vA or vB, chosen the same way
#define QX_MESSAGE_FIELDS(X)                   \
  X(Cartridge, kUnknown, current)              \
  X(TipInUse, "A", current)                    \
  X(Power, "0", list(powerSlice))              \
  X(IdlePower, "0", text(idlePower))           \
  X(IdleTemp, "0", port(idleTemp))             \
  X(TipTemperature, "0", portList(tempSlice))  \
  X(TemperatureUnit, "F", current)             \
  X(JointCount, "0", current)                  \
  X(SerialNumber, "0", current)                \
  X(LotCode, "0", current)                     \
  X(SolderingStatus, "false", current)         \
  X(SolderEvent, "0", current)                 \
  X(SystemError, kNone, current)

// The event document, Item (collection "qxdata"), in stored order after
// "_id": X(Field, stored key, kind, joint source, port source).
// Kinds (FieldKind): Text, a BSON string; Int32, a BSON int32 taken from its
// source's text by the text-to-integer rule; Time, a BSON UTC datetime.
// The joint source is where writeDB takes the field:
//   msg(F)         field F of the message in the hand-off slot
//   event(F)       the event text of the code in field F of that message
//   state(v)       the station variable v
//   stamp          the record time stamp
// The port source is where writeDualPacket takes it for each port's document:
//   state(v), stamp  as above, the same in both documents
//   port(v)        vA in port A's document, vB in port B's
//   bracketed(v)   "[" + the station variable v + "]", in both documents
//   bracketedPort(v)  "[" + vA or vB + "]"
//   fixed(t)       the text t
#define QX_ITEM_FIELDS(X)                                                                \
  X(PCBNo, "pcbno", Text, state(unitArrivedId), state(unitArrivedId))                    \
  X(TimeStamp, "timestamp", Time, stamp, stamp)                                          \
  X(Power, "power", Text, msg(Power), bracketed(idlePower))                              \
  X(TipTemperature, "tiptemperature", Text, msg(TipTemperature), bracketedPort(tipTemp)) \
  X(TemperatureUnit, "temperatureunit", Text, msg(TemperatureUnit), port(temperatureUnit)) \
  X(SerialNumber, "serialnumber", Int32, msg(SerialNumber), port(serialNumber))          \
  X(MACAddress, "macaddress", Text, state(macaddr), state(macaddr))                      \
  X(TipInUse, "tipinuse", Text, msg(TipInUse), port(tipInUse))                           \
  X(SolderEvent, "solderevent", Text, event(SolderEvent), fixed("PS"))                   \
  X(IPAddress, "ipaddress", Text, state(ipaddr), state(ipaddr))                          \
  X(Cartridge, "cartridge", Text, msg(Cartridge), port(cartridge))                       \
  X(JointCount, "jointcount", Int32, msg(JointCount), port(jointCount))                  \
  X(LotCode, "lotcode", Int32, msg(LotCode), port(lotCode))                              \
  X(IdleTemp, "idletemp", Int32, msg(IdleTemp), port(idleTemp))

// The system document, SysStat (collection "sysdata"), in stored order
// after "_id": X(Field, stored key, kind). Its writers set the fields by name.
#define QX_SYSSTAT_FIELDS(X)                   \
  X(TimeStamp, "timestamp", Time)              \
  X(IPAddress, "ipaddress", Text)              \
  X(MACAddress, "macaddress", Text)            \
  X(Status, "status", Text)                    \
  X(CartridgeA, "cartridgea", Text)            \
  X(SerialNumberA, "serialnumbera", Int32)     \
  X(LotCodeA, "lotcodea", Int32)               \
  X(CartridgeB, "cartridgeb", Text)            \
  X(SerialNumberB, "serialnumberb", Int32)     \
  X(LotCodeB, "lotcodeb", Int32)
