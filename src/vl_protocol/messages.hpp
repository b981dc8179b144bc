// The wire vocabulary in one include: control-channel and session-channel
// messages, their records, and the capability flags both channels share.
#pragma once

#include "vl_protocol/messages/bitlocker.hpp"
#include "vl_protocol/messages/branding.hpp"
#include "vl_protocol/messages/consent.hpp"
#include "vl_protocol/messages/console.hpp"
#include "vl_protocol/messages/control.hpp"
#include "vl_protocol/messages/end_reason.hpp"
#include "vl_protocol/messages/enrollment.hpp"
#include "vl_protocol/messages/features.hpp"
#include "vl_protocol/messages/inventory.hpp"
#include "vl_protocol/messages/registration.hpp"
#include "vl_protocol/messages/session.hpp"
#include "vl_protocol/messages/session_records.hpp"
#include "vl_protocol/messages/wake_pins.hpp"
